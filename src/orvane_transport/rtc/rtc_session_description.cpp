/*
 * Converts a session description to JSON text and back, turning unusable input into an empty
 * result with a reason.
 */
#include "orvane_transport/rtc/rtc_session_description.h"

#include <nlohmann/json.hpp>

namespace orvane_transport {

std::string SessionDescriptionToJson(const SessionDescription& description) {
  return nlohmann::json{{"type", description.type}, {"sdp", description.sdp}}.dump();
}

std::optional<SessionDescription> SessionDescriptionFromJson(std::string_view json, std::string& why) {
  try {
    const auto doc = nlohmann::json::parse(json);
    if (!doc.is_object()) {
      why = "session description is not a JSON object";
      return std::nullopt;
    }
    SessionDescription d;
    // A missing key or a non-string value throws here and ends in the catch below; the type's
    // wording is not checked.
    d.type = doc.at("type").get<std::string>();
    d.sdp = doc.at("sdp").get<std::string>();
    return d;
  } catch (const std::exception& e) {
    why = e.what();
    return std::nullopt;
  }
}

}  // namespace orvane_transport
