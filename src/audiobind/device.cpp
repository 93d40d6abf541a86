// Devices: opening a stream on a context's back end, start, stop and uninit.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "audiobind/audiobind.h"
#include "audiobind/callbacks.h"
#include "audiobind/context_state.h"
#include "audiobind/registry.h"
#include "audiobind/rt_call.h"

namespace audiobind {

using detail::Collected;
using detail::deliver;
using detail::DeviceShared;
using detail::Operation;
using detail::registries;
using detail::RtMessage;
using detail::runRt;
using detail::toResult;

namespace {

// Device defaults for a config that leaves them at 0.
constexpr uint32_t kDefaultChannels = 2;
constexpr uint32_t kDefaultSampleRate = 48000;
constexpr uint32_t kDefaultPeriods = 2;
// Default device buffer length by performance profile.
constexpr uint32_t kLowLatencyBufferMs = 25;
constexpr uint32_t kConservativeBufferMs = 150;
// ALSA's name for the PCM that follows the user's configuration (dmix, or a
// sound server through its plugin); used as the default ALSA device.
constexpr char kAlsaDefaultPcm[] = "default";

}  // namespace

struct DeviceState {
  uint64_t key = 0;
  uint64_t contextKey = 0;
  DeviceType type = DeviceType::Playback;
  RtAudio::Api api = RtAudio::UNSPECIFIED;
  // RtAudio receives this member's address as user data, so it must stay put until the stream is
  // closed; the state lives on the heap, and moving its owner does not move it.
  detail::StreamInfo stream;
  // Also held by the stream info and the registry entry, so a callback holding the entry can still
  // use the flags and counters.
  std::shared_ptr<DeviceShared> shared;
  // Serialises Start, Stop and Uninit of this device.
  std::mutex op;
  std::unique_ptr<RtAudio> rt;  // none after Uninit
  uint32_t periodFrames = 0;
  uint32_t sampleRate = 0;
};

namespace {

// Stops a running stream from the calling thread, with the worker parked (see
// callbacks.h). Called with the device's op lock held.
Collected haltStream(DeviceState& s) {
  DeviceShared& shared = *s.shared;
  // JACK's worker holds no stream mutex across periods, and deactivating a
  // JACK client waits for the running callback, which must not be parked.
  shared.stopping = s.api != RtAudio::UNIX_JACK;
  RtAudio& rt = *s.rt;
  Collected collected = runRt([&] {
    if (rt.isStreamRunning()) rt.abortStream();
  });
  {
    // Lowered under stopMtx so that the change cannot fall between the worker's check of the flag
    // and its wait, where the wake-up would be lost.
    std::lock_guard lock(shared.stopMtx);
    shared.stopping = false;
  }
  shared.stopDone.notify_all();
  return collected;
}

}  // namespace

Device::Device(std::unique_ptr<DeviceState> state) : mState(std::move(state)) {}

Device::~Device() { Uninit(); }

uint64_t Device::Key() const { return mState->key; }
uint32_t Device::PeriodFrames() const { return mState->periodFrames; }
uint32_t Device::SampleRate() const { return mState->sampleRate; }
bool Device::IsStarted() const { return mState->shared->running.load(); }

Error Device::Start() {
  DeviceState& s = *mState;
  Collected collected;
  Result result = kSuccess;
  {
    std::lock_guard lock(s.op);
    if (!s.rt) return errorFromResult(kDeviceNotInitialised);
    // Marked running first: a worker that fails right after the start must
    // find the run it ends.
    if (s.shared->running.exchange(true)) return errorFromResult(kDeviceAlreadyStarted);
    // Failures left from the last run must not count towards the limit that ends this one.
    s.shared->pendingFailures = 0;
    s.shared->failedCallbacks = 0;
    RtAudio& rt = *s.rt;
    collected = runRt([&] { rt.startStream(); });
    if (const RtMessage* failure = collected.failure()) {
      result = toResult(failure->type, Operation::Start);
      s.shared->running = false;  // it never ran: no stop procedure
    }
  }
  // Delivered with op released, so a log procedure may call back into this device without blocking
  // on the lock.
  deliver(s.contextKey, s.key, collected);
  return errorFromResult(result);
}

Error Device::Stop() {
  DeviceState& s = *mState;
  Collected collected;
  Result result = kSuccess;
  {
    std::lock_guard lock(s.op);
    if (!s.rt) return errorFromResult(kDeviceNotInitialised);
    // The worker's stopRun makes the same exchange, and only the side that gets true calls the
    // stop procedure. If the worker failed first, this returns kDeviceAlreadyStopped and the
    // procedure is not called twice.
    if (!s.shared->running.exchange(false)) return errorFromResult(kDeviceAlreadyStopped);
    collected = haltStream(s);
    if (const RtMessage* failure = collected.failure()) result = toResult(failure->type, Operation::Stop);
  }
  deliver(s.contextKey, s.key, collected);
  StopCallback(s.key);
  return errorFromResult(result);
}

// Works in two steps. The first halts a running stream while the registration is still there,
// because StopCallback finds the procedure through it; the second removes the registration and
// closes the stream. Without a stream it returns at once, so the destructor may follow an explicit
// call.
void Device::Uninit() {
  if (!mState) return;
  DeviceState& s = *mState;
  Collected stopping;
  bool wasRunning = false;
  {
    std::lock_guard lock(s.op);
    if (!s.rt) return;
    wasRunning = s.shared->running.exchange(false);
    if (wasRunning) stopping = haltStream(s);
  }
  deliver(s.contextKey, s.key, stopping);
  if (wasRunning) StopCallback(s.key);

  Collected closing;
  {
    std::lock_guard lock(s.op);
    // The lock was free while the stop procedure ran, so another thread's Uninit may have closed
    // the stream by now.
    if (!s.rt) return;
    {
      // The registry lock is held for the erase alone: the worker takes it to look its procedures
      // up, and closing under it could wait for a worker that waits for the lock.
      detail::Registries& r = registries();
      std::lock_guard registry(r.device);
      r.devices.erase(s.key);
    }
    // Closing joins the worker: once it returns no callback of this device runs.
    std::unique_ptr<RtAudio> rt = std::move(s.rt);
    closing = runRt([&] {
      if (rt->isStreamOpen()) rt->closeStream();
      rt.reset();
    });
  }
  // Log procedures are found by the context's key, so these messages get through although the
  // device's entry is gone.
  deliver(s.contextKey, s.key, closing);
}

std::pair<std::unique_ptr<Device>, Error> InitDevice(Context context, DeviceType type, const DeviceID* id,
                                                     const DeviceConfig& config, DeviceCallbacks callbacks) {
  if (!context) return {nullptr, errorFromResult(kInvalidArgs)};
  ContextState& ctx = *context.mState;
  RtAudio::Api api;
  {
    std::lock_guard lock(registries().listing);
    if (!ctx.lister) return {nullptr, errorFromResult(kInvalidOperation)};
    api = ctx.api;
  }
  const FormatType format = config.Format == kFormatUnknown ? kFormatS16 : config.Format;
  const auto rtFormat = detail::rtFormatOf(format);
  if (!rtFormat) return {nullptr, errorFromResult(kFormatNotSupported)};
  const uint32_t channels = config.Channels == 0 ? kDefaultChannels : config.Channels;
  const uint32_t sampleRate = config.SampleRate == 0 ? kDefaultSampleRate : config.SampleRate;
  const uint32_t periods = config.Periods == 0 ? kDefaultPeriods : config.Periods;
  uint64_t bufferFrames = config.BufferSizeInFrames;
  if (bufferFrames == 0) {
    uint64_t ms = config.BufferSizeInMilliseconds;
    if (ms == 0) ms = config.PerformanceProfile == kProfileConservative ? kConservativeBufferMs : kLowLatencyBufferMs;
    // At the defaults 25 * 48000 / 1000 gives 1200 frames, split over 2 periods into callbacks of
    // 600. The product is 64-bit, since 100000 ms at 48000 already exceeds 32 bits.
    bufferFrames = ms * sampleRate / 1000;
  }
  // A buffer shorter than its period count, such as 1 frame over 2 periods, divides to 0 and is
  // raised to 1.
  unsigned int periodFrames = static_cast<unsigned int>(std::clamp<uint64_t>(bufferFrames / periods, 1, UINT32_MAX));

  std::unique_ptr<DeviceState> state;
  try {
    state = std::make_unique<DeviceState>();
    state->shared = std::make_shared<DeviceShared>();
  } catch (const std::bad_alloc&) {
    return {nullptr, errorFromResult(kOutOfMemory)};
  }
  DeviceState& s = *state;
  s.key = registries().nextKey.fetch_add(1);
  s.contextKey = ctx.key;
  s.type = type;
  s.api = api;
  // Two channels of signed 16-bit give 4 bytes per frame, which streamCallback uses to size its
  // silence.
  s.stream = {s.key, channels * BytesPerSample(format), s.shared};

  Result result = kSuccess;
  Collected collected = runRt([&] {
    s.rt = std::make_unique<RtAudio>(api);
    s.rt->showWarnings(false);
    RtAudio& rt = *s.rt;

    // Find the device's number now: RtAudio's numbers are only positions.
    std::optional<unsigned int> index;
    const unsigned int count = rt.getDeviceCount();
    const auto* idText = reinterpret_cast<const char*>(id ? id->mBytes.data() : nullptr);
    // An id whose 256 bytes hold no zero has no terminator, so the length is bounded.
    const std::string wanted = id ? std::string(idText, strnlen(idText, id->mBytes.size())) : kAlsaDefaultPcm;
    if (id || api == RtAudio::LINUX_ALSA) {
      for (unsigned int i = 0; i < count && !index; ++i) {
        RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
        if (info.probed && info.name == wanted && detail::channelsFor(info, type) > 0) index = i;
      }
    }
    // Taken without an id only: by the other back ends, and by ALSA when no "default" PCM was
    // found. An id that matches nothing ends in kNoDevice and never falls back to another device.
    if (!index && !id && count > 0) {
      index = type == DeviceType::Capture ? rt.getDefaultInputDevice() : rt.getDefaultOutputDevice();
    }
    if (!index) {
      result = kNoDevice;
      return;
    }

    RtAudio::StreamParameters params;
    params.deviceId = *index;
    params.nChannels = channels;
    RtAudio::StreamOptions options;
    options.numberOfBuffers = periods;
    if (config.ShareMode == kShareModeExclusive) options.flags |= RTAUDIO_HOG_DEVICE;
    if (ctx.config.ThreadPriority == kThreadPriorityRealtime) options.flags |= RTAUDIO_SCHEDULE_REALTIME;
    const std::string& name = api == RtAudio::UNIX_JACK ? ctx.config.Jack.PClientName : config.Pulse.StreamName;
    if (!name.empty()) options.streamName = name;
    const bool capture = type == DeviceType::Capture;
    // Opened but not started, so the registration can follow below: the stream callback does not
    // run before Start. periodFrames goes in as the wish and comes back as the size granted.
    rt.openStream(capture ? nullptr : &params, capture ? &params : nullptr, *rtFormat, sampleRate, &periodFrames,
                  &detail::streamCallback, &s.stream, &options, &detail::errorCallback);
    s.periodFrames = periodFrames;
    s.sampleRate = rt.getStreamSampleRate();
  });
  deliver(ctx.key, s.key, collected);
  if (const RtMessage* failure = collected.failure()) result = toResult(failure->type, Operation::Open);
  // Covers an open that ended without a reported failure yet left no open stream.
  if (result == kSuccess && (!s.rt || !s.rt->isStreamOpen())) result = kFailedToOpenBackendDevice;
  if (result != kSuccess) {
    runRt([&] { s.rt.reset(); });
    return {nullptr, errorFromResult(result)};
  }

  detail::DeviceEntry entry;
  entry.contextKey = ctx.key;
  entry.channels = channels;
  entry.format = format;
  entry.shared = s.shared;
  // An absent procedure stays a null pointer, which the callback entry points test before calling.
  if (callbacks.Recv) entry.recv = std::make_shared<const RecvProc>(std::move(callbacks.Recv));
  if (callbacks.Send) entry.send = std::make_shared<const SendProc>(std::move(callbacks.Send));
  if (callbacks.Stop) entry.stop = std::make_shared<const StopProc>(std::move(callbacks.Stop));
  {
    detail::Registries& r = registries();
    std::lock_guard lock(r.device);
    r.devices[s.key] = std::move(entry);
  }
  return {std::unique_ptr<Device>(new Device(std::move(state))), nullptr};
}

}  // namespace audiobind
