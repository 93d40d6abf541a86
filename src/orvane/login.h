#pragma once
// The user's login to the cloud (or, with the hub's stored login and no cloud
// connection, offline) and the ICE configuration request. Both take the next
// message read from the websocket as their reply, so nothing else may read it
// meanwhile. They run on the caller's thread.

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "orvane_error/error.h"
#include "orvane_msgs/records.h"
#include "qox_client_sdk.pb.h"
#include "orvane_transport/cloud/websocket_transport.h"

namespace orvane {

using orvane_error::Error;

// A hub login is good offline for a week.
inline constexpr int64_t kOfflineLoginSeconds = 604800;

// Logs in on `ws` with user name and password, or with the hub's credentials
// file when `hub` is set. Returns the user as the cloud knows it (token, id,
// profile merged into what was sent), the cloud's connection id and success.
// Failures: 19 credentials file unreadable, 61 credentials do not decipher
// (or hold fewer than three lines), 11/34 sending, 29 reading, the reply's
// own Error (or 19) for a refusal, 12 for a reply that does not parse.
std::tuple<orvane_msgs::UserDetails, std::string, Error> LoginUser(orvane_transport::WebsocketTransport& ws,
                                                                   const std::string& username,
                                                                   const std::string& password, bool hub,
                                                                   const std::string& connectionId);

// What DialAndLogin ended with.
struct CloudLogin {
  orvane_msgs::UserDetails user;  // as LoginUser returns it, password included
  std::string connectionId;       // handed out by the cloud at this login
  Error err;                      // the dial's or the login's failure; success once logged in
  bool dialFailed = false;        // `err` is the dial's (OpenChannel's)
  bool stopped = false;           // dialled, but `stop` held before the login: not logged in
};

// Dials the cloud on `ws` (replacing any connection it had) at the address of
// GetTarvenoxIP and the port of CloudPort, then logs in on it with the user
// name, password and hub flag of `login` and the given connection id. `stop`,
// when given, is asked between the two: a session that is stopping does not
// log in. Blocks for up to the dial's handshake limit plus the reply wait, on
// the caller's thread. Failures: the dial's (27, or the TLS material's) and
// LoginUser's.
CloudLogin DialAndLogin(orvane_transport::WebsocketTransport& ws, const qox::sdk::LoginProto& login,
                        const std::string& connectionId = std::string(), const std::function<bool()>& stop = nullptr);

// Overwrites a secret's whole buffer (its spare capacity too, which may hold
// an older, longer value) before emptying it, so no copy of it stays behind in
// memory that is later freed or reused.
void WipeSecret(std::string& secret);
// The password of a stored login and of the user details made from it.
void WipeLogin(qox::sdk::LoginProto& login);
void WipePassword(orvane_msgs::UserDetails& user);

// Whether a hub login made at `loginTime` (Unix seconds) is less than a week old.
bool CheckLoginTsamp(int64_t loginTime);

// Asks the cloud for the ICE server configuration (JSON text). Failures: the
// send's or read's Error, the reply's own Error, or 41 for a refusal without one.
std::pair<std::string, Error> GetICEFromCloud(orvane_transport::WebsocketTransport& ws, const std::string& userId,
                                              uint32_t clientType);

// Records made at load for a sample store this library does not have; nothing
// returns them.
const Error& ModalityNotPresentError();  // 42 "Modality is not present in sample manager"
const Error& SampleNotRefreshedError();  // 43 "Sample not refreshed"

}  // namespace orvane
