#pragma once
// Calls into RtAudio on a binding caller's thread, and RtAudio's names for the
// binding's back ends, formats and devices.
//
// RtAudio reports errors in two ways: by throwing RtAudioError before a stream
// is open, and through the stream's error callback afterwards (warnings only
// for failures on the worker; anything worse also aborts the stream). The
// error callback carries no user data, so the binding tells the two apart by
// thread:
//  - while a binding function calls into RtAudio on the caller's thread, a
//    thread-local record (tCall) collects the messages, and the function maps
//    them to its result and hands them to the context's log procedure
//    afterwards;
//  - on a device's worker thread the stream callback leaves the device's key in
//    a thread-local, so a message raised there reaches that device's context
//    (stream_callbacks.cpp).

#include <RtAudio.h>

#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "audiobind/audiobind.h"

namespace audiobind::detail {

struct RtMessage {
  RtAudioError::Type type;
  std::string text;
};

// Messages RtAudio raised during one binding call on the calling thread.
struct Collected {
  std::vector<RtMessage> mMessages;

  const RtMessage* failure() const {
    for (const RtMessage& m : mMessages) {
      if (m.type != RtAudioError::WARNING && m.type != RtAudioError::DEBUG_WARNING) return &m;
    }
    return nullptr;
  }
};

// Set on the caller's thread while a binding function runs RtAudio code.
extern thread_local Collected* tCall;

// Runs RtAudio code with the thread's messages collected, exceptions included.
template <typename F>
Collected runRt(F&& body) {
  Collected collected;
  Collected* previous = tCall;
  tCall = &collected;
  try {
    body();
  } catch (const RtAudioError& e) {
    collected.mMessages.push_back({e.getType(), e.getMessage()});
  } catch (const std::bad_alloc&) {
    collected.mMessages.push_back({RtAudioError::MEMORY_ERROR, "out of memory"});
  } catch (const std::exception& e) {
    collected.mMessages.push_back({RtAudioError::UNSPECIFIED, e.what()});
  }
  tCall = previous;
  return collected;
}

// Hands the collected messages to the context's log procedure.
void deliver(uint64_t contextKey, uint64_t deviceKey, const Collected& collected);

enum class Operation { List, Open, Start, Stop };

// The result code of a failure that RtAudio raised during the operation.
Result toResult(RtAudioError::Type type, Operation op);

std::optional<RtAudio::Api> apiOf(Backend backend);
bool compiledIn(RtAudio::Api api);
std::optional<RtAudioFormat> rtFormatOf(FormatType format);
DeviceInfo toDeviceInfo(const RtAudio::DeviceInfo& info, uint32_t channels);
uint32_t channelsFor(const RtAudio::DeviceInfo& info, DeviceType type);

}  // namespace audiobind::detail
