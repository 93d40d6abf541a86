#pragma once
// The capture (microphone) and playback (speaker) devices of one audio manager.
// Each owns its binding context and device. Not thread-safe: the manager
// serialises the calls on each of them.

#include <memory>
#include <string>

#include "audiobind/audiobind.h"
#include "orvane_audio/audio_params.h"
#include "orvane_error/error.h"

namespace orvane_audio {

using orvane_error::Error;

class AudioCapture {
 public:
  // Opens and starts the capture device; onRecv runs on its worker thread.
  // Already initialised: logs and succeeds. A failed device leaves the context
  // allocated; the next call replaces it.
  Error CaptureInitialise(const std::string& robotName, const AudioParams& params, audiobind::RecvProc onRecv);
  // Stops and closes the device and the context; nothing when not initialised.
  // Once it returns, the receive procedure no longer runs.
  Error CaptureClose();
  bool Initialised() const { return mInitialised; }

 private:
  bool mInitialised = false;
  audiobind::AllocatedContext mCtx;
  std::unique_ptr<audiobind::Device> mCapDevice;
  AudioParams mAudioParams;
  audiobind::DeviceConfig mDevConfig;
  audiobind::RecvProc mOnRecvFrames;
};

class AudioPlayback {
 public:
  // Makes the context and runs SetupPlayback; initialised even when the device
  // itself failed (that is only logged). Already initialised: logs and succeeds.
  Error PlaybackInitialise(const AudioParams& params, audiobind::SendProc onSend);
  // Opens and starts a playback device for the parameters, closing the current
  // one first; failures are logged and leave no device.
  void SetupPlayback(const AudioParams& params);
  Error PlaybackClose();
  bool Initialised() const { return mInitialised; }
  bool HasDevice() const { return mCapDevice != nullptr; }

 private:
  bool mInitialised = false;
  audiobind::AllocatedContext mCtx;
  std::unique_ptr<audiobind::Device> mCapDevice;  // the playback device
  AudioParams mAudioParams;
  audiobind::DeviceCallbacks mPlaybackCallbacks;  // only Send
  audiobind::DeviceConfig mDevConfig;
  audiobind::SendProc mOnSendFrames;
};

// The device settings for the parameters: signed 16-bit, their rate and
// channels, and BufferSize as frames (frames mode) or milliseconds.
audiobind::DeviceConfig MakeDeviceConfig(const AudioParams& params);

}  // namespace orvane_audio
