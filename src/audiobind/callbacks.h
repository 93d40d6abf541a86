#pragma once
// The callbacks that bridge RtAudio's worker threads to the host's procedures:
// RtAudio's stream and error callbacks, which hand over to the entry points of
// audiobind.h (LogCallback, RecvCallback, SendCallback, StopCallback).
//
// Stopping: RtAudio's worker holds the stream mutex while it waits for the
// device to read or write a period, and takes it again right after, so a plain
// abortStream from another thread can wait seconds for that mutex. A stopping
// thread therefore raises the device's stopping flag first; the worker's next
// stream callback parks (holding no RtAudio lock) until the caller's
// abortStream has run and the flag is down again.

#include <RtAudio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "audiobind/registry.h"

namespace audiobind::detail {

// RtAudio's user data for one stream; lives in the device's state until the
// stream is closed.
struct StreamInfo {
  uint64_t key = 0;
  uint32_t frameBytes = 0;
  std::shared_ptr<DeviceShared> shared;
};

// RtAudio's stream callback, on the device's worker thread; userData is the
// stream's StreamInfo.
int streamCallback(void* output, void* input, unsigned int frameCount, double streamTime,
                   RtAudioStreamStatus status, void* userData);

// RtAudio's error callback, for every open stream. Runs on the thread that met
// the error: a binding call's thread (collected there) or a device's worker.
void errorCallback(RtAudioError::Type type, const std::string& text);

}  // namespace audiobind::detail
