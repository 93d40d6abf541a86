/*
 * Opens, starts and closes the microphone and the speaker through audiobind. Both initialise calls
 * make a context for the requested back ends, look for a device by its id text and start it with
 * signed 16-bit samples. Capture returns a device failure to its caller, while playback logs it
 * and counts as initialised, so SetupPlayback can be run again on the same context. Closing goes
 * the other way round: first the device, then the context.
 */
#include "orvane_audio/audio_devices.h"

#include <optional>
#include <utility>
#include <vector>

#include "orvane_perf/log.h"

namespace orvane_audio {
namespace {

// Stops a device before releasing it: the back end must not be closed while it runs.
void releaseDevice(std::unique_ptr<audiobind::Device>& device) {
  // Playback can be initialised without a device, so closing it or setting it up again may find
  // nothing to release.
  if (!device) return;
  device->Stop();
  device->Uninit();
  device.reset();
}

using audiobind::DeviceID;
using audiobind::DeviceInfo;
using audiobind::DeviceType;
using orvane_perf::Log;

std::pair<audiobind::AllocatedContext, Error> initContext(const AudioParams& params) {
  return audiobind::InitContext(params.mBackends, audiobind::ContextConfig{},
                                [](std::string_view message) { Log("LOG <{}>\n", message); });
}

// Lists the devices of the type, logs them when a device id is asked for,
// and returns the id of the first device whose id text matches.
std::optional<DeviceID> chooseDevice(const audiobind::Context& ctx, DeviceType type, const std::string& wanted,
                                     const char* heading) {
  auto [devices, err] = ctx.Devices(type);
  // A failed listing is logged and not passed on; the caller then proceeds as if no id had
  // matched.
  if (orvane_error::IsFailure(err)) Log("{}", err->description());
  if (wanted.empty()) return std::nullopt;
  Log("{}", heading);
  std::optional<DeviceID> chosen;
  for (size_t i = 0; i < devices.size(); ++i) {
    const DeviceInfo& d = devices[i];
    const std::string idText = d.mID.String();
    Log("    {}: {}, {}\n", i, idText, d.NameText());
    // The first match is kept, and the loop runs on so that the log shows the complete list.
    if (!chosen && idText == wanted) chosen = d.mID;
  }
  return chosen;
}

}  // namespace

audiobind::DeviceConfig MakeDeviceConfig(const AudioParams& params) {
  audiobind::DeviceConfig config;
  config.Format = audiobind::kFormatS16;
  config.Channels = params.mChannels;
  config.SampleRate = params.mSampleRate;
  // The same number means different lengths in the two modes: at 48000 Hz, 480 frames last 10
  // milliseconds, while 480 milliseconds are 23040 frames.
  if (params.mSizeInFrames) {
    config.BufferSizeInFrames = params.mBufferSize;
  } else {
    config.BufferSizeInMilliseconds = params.mBufferSize;
  }
  return config;
}

Error AudioCapture::CaptureInitialise(const std::string& robotName, const AudioParams& params,
                                      audiobind::RecvProc onRecv) {
  if (mInitialised) {
    Log("Audio capture already Initialised");
    return nullptr;
  }
  Log("Calling capture initialise");
  mAudioParams = params;
  mOnRecvFrames = std::move(onRecv);
  auto [ctx, err] = initContext(params);
  mCtx = std::move(ctx);
  if (orvane_error::IsFailure(err)) return err;

  mDevConfig = MakeDeviceConfig(params);
  const auto chosen = chooseDevice(mCtx, DeviceType::Capture, params.mDeviceID, "Capture Devices");
  if (chosen) Log("Device ID matched");
  // Without a match the id is null, so no particular device is requested. The pointer refers to
  // the local optional and is valid for this call.
  auto [device, initErr] =
      audiobind::InitDevice(mCtx, DeviceType::Capture, chosen ? &*chosen : nullptr, mDevConfig, {.Recv = mOnRecvFrames});
  if (orvane_error::IsFailure(initErr)) return initErr;
  if (Error startErr = device->Start(); orvane_error::IsFailure(startErr)) return startErr;
  mCapDevice = std::move(device);
  mInitialised = true;
  return nullptr;
}

Error AudioCapture::CaptureClose() {
  if (!mInitialised) return nullptr;
  releaseDevice(mCapDevice);
  Error err = mCtx.Uninit();
  // Runs even when Uninit failed; the error is kept and returned after the state has been reset,
  // so a later initialise can start over.
  mCtx.Free();
  mInitialised = false;
  return err;
}

Error AudioPlayback::PlaybackInitialise(const AudioParams& params, audiobind::SendProc onSend) {
  if (mInitialised) {
    Log("Audio playback already Initialised");
    return nullptr;
  }
  mOnSendFrames = std::move(onSend);
  auto [ctx, err] = initContext(params);
  mCtx = std::move(ctx);
  if (orvane_error::IsFailure(err)) return err;
  // Kept as a member because SetupPlayback needs the callbacks again whenever it opens a new
  // device. They must be set before the call below.
  mPlaybackCallbacks = {.Send = mOnSendFrames};
  SetupPlayback(params);
  mInitialised = true;
  return nullptr;
}

void AudioPlayback::SetupPlayback(const AudioParams& params) {
  releaseDevice(mCapDevice);  // a restart with new parameters
  mAudioParams = params;
  mDevConfig = MakeDeviceConfig(params);
  const auto chosen = chooseDevice(mCtx, DeviceType::Playback, params.mDeviceID, "Playback Devices");
  if (chosen) Log("Device ID matched - using {}", chosen->String());
  auto [device, err] =
      audiobind::InitDevice(mCtx, DeviceType::Playback, chosen ? &*chosen : nullptr, mDevConfig, mPlaybackCallbacks);
  if (orvane_error::IsFailure(err)) {
    Log("{}", err->description());
    return;
  }
  if (Error startErr = device->Start(); orvane_error::IsFailure(startErr)) Log("{}", startErr->description());
  mCapDevice = std::move(device);
}

Error AudioPlayback::PlaybackClose() {
  if (!mInitialised) return nullptr;
  releaseDevice(mCapDevice);
  Error err = mCtx.Uninit();
  mCtx.Free();
  mInitialised = false;
  return err;
}

}  // namespace orvane_audio
