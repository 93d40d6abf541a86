#pragma once
// A WebRTC session description, and its standard JSON form
// {"type": "offer" | "answer", "sdp": "..."} in which the session relays it.

#include <optional>
#include <string>
#include <string_view>

namespace orvane_transport {

struct SessionDescription {
  std::string type;  // "offer", "answer", "pranswer" or "rollback"
  std::string sdp;
};

std::string SessionDescriptionToJson(const SessionDescription& description);

// None when the text is not such an object; `why` then holds the parser's text.
std::optional<SessionDescription> SessionDescriptionFromJson(std::string_view json, std::string& why);

}  // namespace orvane_transport
