// Contexts, devices and the callback registries over RtAudio.
//
// RtAudio reports errors in two ways: by throwing RtAudioError before a stream
// is open, and through the stream's error callback afterwards (warnings only
// for failures on the worker; anything worse also aborts the stream). The
// error callback carries no user data, so the binding tells the two apart by
// thread:
//  - while a binding function calls into RtAudio on the caller's thread, a
//    thread-local record collects the messages, and the function maps them to
//    its result and hands them to the context's log procedure afterwards;
//  - on a device's worker thread the stream callback leaves the device's key in
//    a thread-local, so a message raised there reaches that device's context.
// A worker that reports failures on kFailedCallbacksBeforeStop callbacks in a
// row (a back end that went away makes RtAudio retry without pause) is stopped
// from its next callback, and the device's stop procedure is called.
//
// Stopping: RtAudio's worker holds the stream mutex while it waits for the
// device to read or write a period, and takes it again right after, so a plain
// abortStream from another thread can wait seconds for that mutex. Stop
// therefore raises a flag first; the worker's next stream callback parks
// (holding no RtAudio lock) until the caller's abortStream has run.

#include <RtAudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>

#include "audiobind/audiobind.h"

namespace audiobind {
namespace {

// Callbacks in a row that end in a back-end failure before the device counts
// as failed. A vanished server fails every callback without delay, while
// glitches such as an occasional under-run clear on the next callback; 20
// failed periods are also under a second of silence at the usual 40 ms period.
constexpr uint32_t kFailedCallbacksBeforeStop = 20;
// Longest a stream callback parks for a stop in progress. The stopping thread
// only needs the stream mutex the parked worker does not hold, so this is
// reached only if that thread stalls; the worker then carries on.
constexpr std::chrono::milliseconds kStopHandshakeTimeout{500};
// What RtAudio's stream callback returns to keep running, or to abort the
// stream at once from the worker.
constexpr int kRtContinue = 0;
constexpr int kRtAbort = 2;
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

// Shared by a device and its registry entry.
struct DeviceShared {
  std::atomic<bool> running{false};
  // Stop handshake (see the file comment): set while a thread stops the stream.
  std::atomic<bool> stopping{false};
  std::mutex stopMtx;
  std::condition_variable stopDone;
  // Worker-side failure count (see the file comment). Written on the worker
  // only, apart from the reset at start.
  std::atomic<uint32_t> pendingFailures{0};
  std::atomic<uint32_t> failedCallbacks{0};
};

struct DeviceEntry {
  uint64_t contextKey = 0;
  uint32_t channels = 0;
  FormatType format = kFormatUnknown;
  std::shared_ptr<const RecvProc> recv;
  std::shared_ptr<const SendProc> send;
  std::shared_ptr<const StopProc> stop;
  std::shared_ptr<DeviceShared> shared;
};

// The binding's process-wide state: the registries, the listing lock and the
// handle numbers. Never destroyed, since worker threads of devices that a host
// failed to close may still call in while the process exits.
struct Registries {
  // Held for a whole device enumeration.
  std::mutex listing;
  // Guards logProcs. Separate from the listing lock so that a message raised
  // while a listing runs is never held up by it.
  std::mutex log;
  std::unordered_map<uint64_t, std::shared_ptr<const LogProc>> logProcs;
  // Guards devices. Taken for a lookup or an update only, never while a
  // procedure runs.
  std::mutex device;
  std::unordered_map<uint64_t, DeviceEntry> devices;
  // Handle numbers are never reused, so a late callback cannot reach a newer
  // device that happens to live at the same address.
  std::atomic<uint64_t> nextKey{1};
};

Registries& registries() {
  static Registries* r = new Registries();
  return *r;
}

std::optional<DeviceEntry> findDevice(uint64_t key) {
  if (key == 0) return std::nullopt;
  Registries& r = registries();
  std::lock_guard lock(r.device);
  auto it = r.devices.find(key);
  if (it == r.devices.end()) return std::nullopt;
  return it->second;
}

struct RtMessage {
  RtAudioError::Type type;
  std::string text;
};

// Messages RtAudio raised during one binding call on the calling thread.
struct Collected {
  std::vector<RtMessage> messages;

  const RtMessage* failure() const {
    for (const RtMessage& m : messages) {
      if (m.type != RtAudioError::WARNING && m.type != RtAudioError::DEBUG_WARNING) return &m;
    }
    return nullptr;
  }
};

// Set on the caller's thread while a binding function runs RtAudio code.
thread_local Collected* tCall = nullptr;
// Set on a device's worker thread by its stream callback.
thread_local uint64_t tWorkerDevice = 0;

// Runs RtAudio code with the thread's messages collected, exceptions included.
template <typename F>
Collected runRt(F&& body) {
  Collected collected;
  Collected* previous = tCall;
  tCall = &collected;
  try {
    body();
  } catch (const RtAudioError& e) {
    collected.messages.push_back({e.getType(), e.getMessage()});
  } catch (const std::bad_alloc&) {
    collected.messages.push_back({RtAudioError::MEMORY_ERROR, "out of memory"});
  } catch (const std::exception& e) {
    collected.messages.push_back({RtAudioError::UNSPECIFIED, e.what()});
  }
  tCall = previous;
  return collected;
}

void deliver(uint64_t contextKey, uint64_t deviceKey, const Collected& collected) {
  for (const RtMessage& m : collected.messages) LogCallback(contextKey, deviceKey, m.text);
}

enum class Operation { List, Open, Start, Stop };

Result toResult(RtAudioError::Type type, Operation op) {
  switch (type) {
    case RtAudioError::MEMORY_ERROR:
      return kOutOfMemory;
    case RtAudioError::THREAD_ERROR:
      return kFailedToCreateThread;
    case RtAudioError::NO_DEVICES_FOUND:
    case RtAudioError::INVALID_DEVICE:
      return kNoDevice;
    case RtAudioError::INVALID_PARAMETER:
      return op == Operation::Open ? kInvalidDeviceConfig : kInvalidArgs;
    case RtAudioError::INVALID_USE:
      return kInvalidOperation;
    case RtAudioError::DRIVER_ERROR:
    case RtAudioError::SYSTEM_ERROR:
      switch (op) {
        case Operation::Open:
          return kFailedToOpenBackendDevice;
        case Operation::Start:
          return kFailedToStartBackendDevice;
        case Operation::Stop:
          return kFailedToStopBackendDevice;
        case Operation::List:
          return kGenericError;
      }
      return kGenericError;
    default:
      return kGenericError;
  }
}

std::optional<RtAudio::Api> apiOf(Backend backend) {
  switch (backend) {
    case Backend::alsa:
      return RtAudio::LINUX_ALSA;
    case Backend::pulse:
      return RtAudio::LINUX_PULSE;
    case Backend::jack:
      return RtAudio::UNIX_JACK;
    case Backend::oss:
      return RtAudio::LINUX_OSS;
    default:
      return std::nullopt;
  }
}

bool compiledIn(RtAudio::Api api) {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  return std::find(apis.begin(), apis.end(), api) != apis.end();
}

std::optional<RtAudioFormat> rtFormatOf(FormatType format) {
  switch (format) {
    case kFormatS16:
      return RTAUDIO_SINT16;
    case kFormatS24:
      return RTAUDIO_SINT24;
    case kFormatS32:
      return RTAUDIO_SINT32;
    case kFormatF32:
      return RTAUDIO_FLOAT32;
    default:
      return std::nullopt;  // RtAudio has no unsigned 8-bit samples
  }
}

DeviceInfo toDeviceInfo(const RtAudio::DeviceInfo& info, uint32_t channels) {
  DeviceInfo out;
  out.ID = DeviceID::FromName(info.name);
  std::memcpy(out.Name.data(), out.ID.Bytes.data(), out.Name.size());
  const std::pair<RtAudioFormat, FormatType> formats[] = {
      {RTAUDIO_SINT16, kFormatS16}, {RTAUDIO_SINT24, kFormatS24}, {RTAUDIO_SINT32, kFormatS32},
      {RTAUDIO_FLOAT32, kFormatF32}};
  for (const auto& [rt, ours] : formats) {
    if ((info.nativeFormats & rt) != 0 && out.FormatCount < out.Formats.size()) out.Formats[out.FormatCount++] = ours;
  }
  out.MinChannels = 1;
  out.MaxChannels = channels;
  if (!info.sampleRates.empty()) {
    auto [lo, hi] = std::minmax_element(info.sampleRates.begin(), info.sampleRates.end());
    out.MinSampleRate = *lo;
    out.MaxSampleRate = *hi;
  }
  return out;
}

uint32_t channelsFor(const RtAudio::DeviceInfo& info, DeviceType type) {
  return type == DeviceType::Capture ? info.inputChannels : info.outputChannels;
}

// RtAudio's user data for one stream; lives in the DeviceState until the
// stream is closed.
struct StreamInfo {
  uint64_t key = 0;
  uint32_t frameBytes = 0;
  std::shared_ptr<DeviceShared> shared;
};

// Marks the device stopped and calls its stop procedure, once per run.
void stopRun(uint64_t key, DeviceShared& shared) {
  if (shared.running.exchange(false)) StopCallback(key);
}

// RtAudio's stream callback, on the device's worker thread.
int streamCallback(void* output, void* input, unsigned int frameCount, double /*streamTime*/,
                   RtAudioStreamStatus /*status*/, void* userData) {
  const auto* info = static_cast<const StreamInfo*>(userData);
  tWorkerDevice = info->key;
  DeviceShared& shared = *info->shared;
  if (shared.stopping.load()) {
    if (output != nullptr) std::memset(output, 0, size_t{frameCount} * info->frameBytes);
    std::unique_lock lock(shared.stopMtx);
    shared.stopDone.wait_for(lock, kStopHandshakeTimeout, [&] { return !shared.stopping.load(); });
    return kRtContinue;  // the stream is stopped by now; RtAudio skips the read or write
  }
  if (shared.pendingFailures.exchange(0) == 0) {
    shared.failedCallbacks = 0;
  } else if (shared.failedCallbacks.fetch_add(1) + 1 >= kFailedCallbacksBeforeStop) {
    if (output != nullptr) std::memset(output, 0, size_t{frameCount} * info->frameBytes);
    stopRun(info->key, shared);
    return kRtAbort;
  }
  if (input != nullptr) RecvCallback(info->key, frameCount, input);
  if (output != nullptr) {
    const uint32_t written = std::min<uint32_t>(SendCallback(info->key, frameCount, output), frameCount);
    if (written < frameCount) {
      std::memset(static_cast<uint8_t*>(output) + size_t{written} * info->frameBytes, 0,
                  size_t{frameCount - written} * info->frameBytes);
    }
  }
  return kRtContinue;
}

// RtAudio's error callback, for every open stream. Runs on the thread that met
// the error: a binding call's thread (collected there) or a device's worker.
void errorCallback(RtAudioError::Type type, const std::string& text) {
  try {
    if (Collected* call = tCall) {
      call->messages.push_back({type, text});
      return;
    }
    const uint64_t key = tWorkerDevice;
    auto entry = findDevice(key);
    if (!entry) return;  // uninitialised meanwhile: nothing of the device may run any more
    entry->shared->pendingFailures.fetch_add(1);
    LogCallback(entry->contextKey, key, text);
    // Anything worse than a warning has already aborted the stream.
    if (type != RtAudioError::WARNING) stopRun(key, *entry->shared);
  } catch (...) {
    // Nothing may escape into RtAudio's worker.
  }
}

}  // namespace

// ---------------------------------------------------------------- contexts

struct ContextState {
  uint64_t key = 0;
  Backend backend = Backend::alsa;
  RtAudio::Api api = RtAudio::UNSPECIFIED;
  ContextConfig config;
  std::unique_ptr<RtAudio> lister;  // guarded by the listing lock; none after Uninit
};

Backend Context::GetBackend() const { return mState ? mState->backend : Backend::alsa; }
uint64_t Context::Key() const { return mState ? mState->key : 0; }

void Context::SetLogProc(LogProc proc) const {
  if (!mState) return;
  Registries& r = registries();
  std::shared_ptr<const LogProc> shared;
  if (proc) shared = std::make_shared<const LogProc>(std::move(proc));
  std::lock_guard lock(r.log);
  if (shared) {
    r.logProcs[mState->key] = std::move(shared);
  } else {
    r.logProcs.erase(mState->key);
  }
}

std::pair<std::vector<DeviceInfo>, Error> Context::Devices(DeviceType type) const {
  if (!mState) return {{}, errorFromResult(kInvalidArgs)};
  std::vector<DeviceInfo> list;
  Result result = kSuccess;
  Collected collected;
  {
    std::lock_guard lock(registries().listing);
    if (!mState->lister) {
      result = kInvalidOperation;
    } else {
      RtAudio& rt = *mState->lister;
      collected = runRt([&] {
        const unsigned int count = rt.getDeviceCount();
        for (unsigned int i = 0; i < count; ++i) {
          RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
          const uint32_t channels = channelsFor(info, type);
          if (info.probed && channels > 0) list.push_back(toDeviceInfo(info, channels));
        }
      });
    }
  }
  // Messages go out only now, with the listing lock released.
  deliver(mState->key, 0, collected);
  if (const RtMessage* failure = collected.failure()) result = toResult(failure->type, Operation::List);
  if (result != kSuccess) return {{}, errorFromResult(result)};
  return {std::move(list), nullptr};
}

Error Context::Uninit() const {
  if (!mState) return errorFromResult(kInvalidArgs);
  std::unique_ptr<RtAudio> lister;
  {
    std::lock_guard lock(registries().listing);
    lister = std::move(mState->lister);
  }
  return nullptr;
}

AllocatedContext::AllocatedContext(std::unique_ptr<ContextState> state) : Context(state.release()) {}

AllocatedContext::AllocatedContext(AllocatedContext&& other) noexcept : Context(other.mState) {
  other.mState = nullptr;
}

AllocatedContext& AllocatedContext::operator=(AllocatedContext&& other) noexcept {
  if (this != &other) {
    Free();
    mState = other.mState;
    other.mState = nullptr;
  }
  return *this;
}

void AllocatedContext::Free() {
  if (!mState) return;
  SetLogProc(nullptr);
  std::unique_ptr<ContextState> state(mState);
  mState = nullptr;
  std::lock_guard lock(registries().listing);  // a listing in progress finishes first
  state->lister.reset();
}

std::pair<AllocatedContext, Error> InitContext(const std::vector<Backend>& backends, const ContextConfig& config,
                                               LogProc log) {
  static const std::vector<Backend> kDefaultOrder = {Backend::pulse, Backend::alsa, Backend::jack};
  std::unique_ptr<ContextState> state;
  try {
    state = std::make_unique<ContextState>();
  } catch (const std::bad_alloc&) {
    return {AllocatedContext(), errorFromResult(kOutOfMemory)};
  }
  state->key = registries().nextKey.fetch_add(1);
  state->config = config;
  AllocatedContext context(std::move(state));
  context.SetLogProc(std::move(log));

  for (Backend backend : backends.empty() ? kDefaultOrder : backends) {
    const auto api = apiOf(backend);
    if (!api || !compiledIn(*api)) continue;
    std::unique_ptr<RtAudio> rt;
    unsigned int count = 0;
    Collected collected = runRt([&] {
      rt = std::make_unique<RtAudio>(*api);
      rt->showWarnings(false);
      count = rt->getDeviceCount();
    });
    deliver(context.Key(), 0, collected);
    if (!rt || collected.failure() || count == 0) continue;
    context.mState->backend = backend;
    context.mState->api = *api;
    context.mState->lister = std::move(rt);
    return {std::move(context), nullptr};
  }
  context.Free();
  return {AllocatedContext(), errorFromResult(kNoBackend)};
}

// ----------------------------------------------------------------- devices

struct DeviceState {
  uint64_t key = 0;
  uint64_t contextKey = 0;
  DeviceType type = DeviceType::Playback;
  RtAudio::Api api = RtAudio::UNSPECIFIED;
  StreamInfo stream;
  std::shared_ptr<DeviceShared> shared;
  // Serialises Start, Stop and Uninit of this device.
  std::mutex op;
  std::unique_ptr<RtAudio> rt;  // none after Uninit
  uint32_t periodFrames = 0;
  uint32_t sampleRate = 0;
};

namespace {

// Stops a running stream from the calling thread, with the worker parked (see
// the file comment). Called with the device's op lock held.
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
    s.shared->pendingFailures = 0;
    s.shared->failedCallbacks = 0;
    RtAudio& rt = *s.rt;
    collected = runRt([&] { rt.startStream(); });
    if (const RtMessage* failure = collected.failure()) {
      result = toResult(failure->type, Operation::Start);
      s.shared->running = false;  // it never ran: no stop procedure
    }
  }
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
    if (!s.shared->running.exchange(false)) return errorFromResult(kDeviceAlreadyStopped);
    collected = haltStream(s);
    if (const RtMessage* failure = collected.failure()) result = toResult(failure->type, Operation::Stop);
  }
  deliver(s.contextKey, s.key, collected);
  StopCallback(s.key);
  return errorFromResult(result);
}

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
    if (!s.rt) return;
    {
      Registries& r = registries();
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
  const auto rtFormat = rtFormatOf(format);
  if (!rtFormat) return {nullptr, errorFromResult(kFormatNotSupported)};
  const uint32_t channels = config.Channels == 0 ? kDefaultChannels : config.Channels;
  const uint32_t sampleRate = config.SampleRate == 0 ? kDefaultSampleRate : config.SampleRate;
  const uint32_t periods = config.Periods == 0 ? kDefaultPeriods : config.Periods;
  uint64_t bufferFrames = config.BufferSizeInFrames;
  if (bufferFrames == 0) {
    uint64_t ms = config.BufferSizeInMilliseconds;
    if (ms == 0) ms = config.PerformanceProfile == kProfileConservative ? kConservativeBufferMs : kLowLatencyBufferMs;
    bufferFrames = ms * sampleRate / 1000;
  }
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
  s.stream = {s.key, channels * BytesPerSample(format), s.shared};

  Result result = kSuccess;
  Collected collected = runRt([&] {
    s.rt = std::make_unique<RtAudio>(api);
    s.rt->showWarnings(false);
    RtAudio& rt = *s.rt;

    // Find the device's number now: RtAudio's numbers are only positions.
    std::optional<unsigned int> index;
    const unsigned int count = rt.getDeviceCount();
    const auto* idText = reinterpret_cast<const char*>(id ? id->Bytes.data() : nullptr);
    const std::string wanted = id ? std::string(idText, strnlen(idText, id->Bytes.size())) : kAlsaDefaultPcm;
    if (id || api == RtAudio::LINUX_ALSA) {
      for (unsigned int i = 0; i < count && !index; ++i) {
        RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
        if (info.probed && info.name == wanted && channelsFor(info, type) > 0) index = i;
      }
    }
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
    rt.openStream(capture ? nullptr : &params, capture ? &params : nullptr, *rtFormat, sampleRate, &periodFrames,
                  &streamCallback, &s.stream, &options, &errorCallback);
    s.periodFrames = periodFrames;
    s.sampleRate = rt.getStreamSampleRate();
  });
  deliver(ctx.key, s.key, collected);
  if (const RtMessage* failure = collected.failure()) result = toResult(failure->type, Operation::Open);
  if (result == kSuccess && (!s.rt || !s.rt->isStreamOpen())) result = kFailedToOpenBackendDevice;
  if (result != kSuccess) {
    runRt([&] { s.rt.reset(); });
    return {nullptr, errorFromResult(result)};
  }

  DeviceEntry entry;
  entry.contextKey = ctx.key;
  entry.channels = channels;
  entry.format = format;
  entry.shared = s.shared;
  if (callbacks.Recv) entry.recv = std::make_shared<const RecvProc>(std::move(callbacks.Recv));
  if (callbacks.Send) entry.send = std::make_shared<const SendProc>(std::move(callbacks.Send));
  if (callbacks.Stop) entry.stop = std::make_shared<const StopProc>(std::move(callbacks.Stop));
  {
    Registries& r = registries();
    std::lock_guard lock(r.device);
    r.devices[s.key] = std::move(entry);
  }
  return {std::unique_ptr<Device>(new Device(std::move(state))), nullptr};
}

// --------------------------------------------------------------- callbacks

void LogCallback(uint64_t contextKey, uint64_t /*deviceKey*/, std::string_view message) {
  std::shared_ptr<const LogProc> proc;
  {
    Registries& r = registries();
    std::lock_guard lock(r.log);
    auto it = r.logProcs.find(contextKey);
    if (it == r.logProcs.end()) return;
    proc = it->second;
  }
  try {
    (*proc)(message);
  } catch (...) {
    // A log procedure that throws loses its message, nothing more.
  }
}

namespace {

void reportProcFailure(const DeviceEntry& entry, uint64_t deviceKey, const char* what) {
  LogCallback(entry.contextKey, deviceKey, std::string("audio device procedure failed: ") + what);
}

}  // namespace

void RecvCallback(uint64_t deviceKey, uint32_t frameCount, const void* samples) {
  auto entry = findDevice(deviceKey);
  if (!entry || !entry->recv) return;
  try {
    (*entry->recv)(frameCount,
                   extractSlice(frameCount, entry->channels, entry->format, const_cast<void*>(samples)));
  } catch (const std::exception& e) {
    reportProcFailure(*entry, deviceKey, e.what());
  } catch (...) {
    reportProcFailure(*entry, deviceKey, "unknown exception");
  }
}

uint32_t SendCallback(uint64_t deviceKey, uint32_t frameCount, void* samples) {
  auto entry = findDevice(deviceKey);
  if (!entry || !entry->send) return 0;
  try {
    return (*entry->send)(frameCount, extractSlice(frameCount, entry->channels, entry->format, samples));
  } catch (const std::exception& e) {
    reportProcFailure(*entry, deviceKey, e.what());
  } catch (...) {
    reportProcFailure(*entry, deviceKey, "unknown exception");
  }
  return 0;
}

void StopCallback(uint64_t deviceKey) {
  auto entry = findDevice(deviceKey);
  if (!entry || !entry->stop) return;
  try {
    (*entry->stop)();
  } catch (const std::exception& e) {
    reportProcFailure(*entry, deviceKey, e.what());
  } catch (...) {
    reportProcFailure(*entry, deviceKey, "unknown exception");
  }
}

}  // namespace audiobind
