#pragma once
// The ICE server list the cloud hands out, and its translation into the forms
// the WebRTC stack takes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_error/error.h"

namespace orvane_transport {

// One ICE server. Member names are matched without regard to case, so both
// "URLs" and the WebRTC spelling "urls" serve; absent members stay empty.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  int CredentialType = 0;  // 0 password, 1 OAuth
};

inline constexpr int kCredentialPassword = 0;

// Parses the JSON array. Failure: Code::AnswerUnreadable with the parser's text, `out` untouched.
orvane_error::Error ParseICEServers(std::string_view json, std::vector<ICEServer>& out);

// The list as JSON with every user name and credential left out, for the
// log; none when it cannot be written.
std::optional<std::string> RedactedICEServers(const std::vector<ICEServer>& servers);

// What the stack takes: a single STUN server ("stun://host:port") and any
// number of TURN servers ("turn(s)://user:pass@host:port[?transport=..]",
// user and password percent-encoded). `ignored` names what could not be used,
// with the reason, for the log.
struct StackICEConfig {
  std::string stunServer;
  std::vector<std::string> turnServers;
  std::vector<std::string> ignored;
};
StackICEConfig ToStackICEConfig(const std::vector<ICEServer>& servers);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string PercentEncode(std::string_view text);

}  // namespace orvane_transport
