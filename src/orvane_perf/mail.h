#pragma once
// Log mail-out: one plain-text mail per closed log, sent over SMTP with STARTTLS
// (required), a verified server certificate and login. SendLogs (log.h) reads the
// mail settings each time; the pieces below are what it is built from.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "orvane_error/error.h"
#include "orvane_settings/settings.h"

namespace orvane_perf {

struct MailTimeouts {
  std::chrono::milliseconds connect{10000};    // TCP connection
  std::chrono::milliseconds handshake{10000};  // greeting, STARTTLS and login, from the connection
  std::chrono::milliseconds send{10000};       // from MAIL FROM to the server's acceptance
};

struct MailServer {
  std::string host;     // host name checked against the certificate
  uint16_t port = 587;  // submission port
  std::string account;  // login, sender and recipient
  std::string password;
  std::string caFile;   // empty: the system's trusted roots
  MailTimeouts timeouts;
};

// The mail account's name (an e-mail address); empty while mail-out is off.
std::string p1(const orvane_settings::Settings& settings);
// That account's password, from the owner-only file the settings name.
orvane_error::Error p2(const orvane_settings::Settings& settings, std::string& password);

// The whole message: headers (From and To = account, the subject as MIME encoded
// words when needed) and one text/plain UTF-8 quoted-printable body. CRLF line ends.
std::string BuildMail(std::string_view account, std::string_view subject, std::string_view text, std::time_t date);

// Sends `message` from `server.account` to itself. Connects once more when the
// first command of the send finds the connection timed out or closed.
// Blocks the calling thread for at most the sum of the timeouts per attempt.
orvane_error::Error SendMail(const MailServer& server, const std::string& message);

}  // namespace orvane_perf
