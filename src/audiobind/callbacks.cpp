// A worker that reports failures on kFailedCallbacksBeforeStop callbacks in a
// row (a back end that went away makes RtAudio retry without pause) is stopped
// from its next callback, and the device's stop procedure is called.

#include "audiobind/callbacks.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

#include "audiobind/rt_call.h"

namespace audiobind {
namespace detail {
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

// Set on a device's worker thread by its stream callback.
thread_local uint64_t tWorkerDevice = 0;

// Marks the device stopped and calls its stop procedure, once per run.
void stopRun(uint64_t key, DeviceShared& shared) {
  if (shared.running.exchange(false)) StopCallback(key);
}

void reportProcFailure(const DeviceEntry& entry, uint64_t deviceKey, const char* what) {
  LogCallback(entry.contextKey, deviceKey, std::string("audio device procedure failed: ") + what);
}

}  // namespace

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

void errorCallback(RtAudioError::Type type, const std::string& text) {
  try {
    if (Collected* call = tCall) {
      call->mMessages.push_back({type, text});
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

}  // namespace detail

using detail::findDevice;
using detail::registries;
using detail::reportProcFailure;

void LogCallback(uint64_t contextKey, uint64_t /*deviceKey*/, std::string_view message) {
  std::shared_ptr<const LogProc> proc;
  {
    detail::Registries& r = registries();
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
