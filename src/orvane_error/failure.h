#pragma once
// A lower layer's failure, before its caller gives it a code.
//
// The transports' inner steps (a webrtcbin promise, a data-channel send, a
// websocket dial) know what failed but not which operation the host asked
// for, so they answer with the text alone and the operation wraps it with its
// own Code. Empty means success; there is no other success value.

#include <string>
#include <string_view>

namespace orvane_error {

using Failure = std::string;

inline bool Failed(const Failure& f) { return !f.empty(); }

// "<step>: <detail>": names the step that failed in front of what it saw, so
// a log line or a reply says where a chain of steps broke.
inline Failure Fail(std::string_view step, std::string_view detail) {
  Failure f;
  f.reserve(step.size() + 2 + detail.size());
  f.append(step).append(": ").append(detail);
  return f;
}

}  // namespace orvane_error
