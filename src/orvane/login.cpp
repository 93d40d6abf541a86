/*
 * Logs a user in over a websocket, or offline from the hub's stored login, and fetches the ICE
 * configuration over the same kind of connection. DialAndLogin opens the channel and then calls
 * LoginUser, which takes the credentials from its arguments or from the deciphered hub file, sends
 * one request and merges the cloud's answer into the details it sent. A request and its reply are
 * paired only by order, one send followed by one read. Errors travel as shared records, and a null
 * one counts as success.
 */
#include "orvane/login.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "orvane_msgs/location.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "orvane_security/cipher.h"
#include "orvane_security/cloud_address.h"
#include "orvane_settings/settings.h"

namespace orvane {
namespace {

using orvane_error::Code;
using orvane_error::WrapCustom;
using orvane_msgs::Message;
using orvane_msgs::SignalAction;
using orvane_perf::Log;

// The hub writes a few hundred bytes; anything larger is not its file.
constexpr size_t kMaxCredentialsBytes = 64 * 1024;

const char kCredentialsNotFound[] =
    "Local credentials file not found.\nThis either means QOX Hub is not logged in or not installed.\n"
    "Please login via the QOX HUB or download and install the latest QOX HUB from ";

// Dividing by a billion turns nanoseconds into whole seconds, the unit of login times and of
// kOfflineLoginSeconds.
int64_t NowSeconds() { return orvane_perf::GetTimestamp() / 1000000000; }

// When the settings cannot be loaded, the address comes from a default-constructed Settings, so
// the caller can still finish its message.
std::string HubDownloadUrl() {
  orvane_settings::Settings settings;
  if (orvane_error::IsFailure(orvane_settings::Load(settings))) return orvane_settings::Settings{}.hubDownloadUrl;
  return settings.hubDownloadUrl;
}

// The whole file, or a failure text like "open <path>: <reason>" with the
// errno of the failure.
std::pair<std::string, int> ReadFile(const std::string& path, std::string& failure) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, since formatting the message may itself change errno.
    const int err = errno;
    failure = fmt::format("open {}: {}", path, std::strerror(err));
    return {"", err};
  }
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived; nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      failure = fmt::format("read {}: {}", path, std::strerror(err));
      ::close(fd);
      return {"", err};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Checked after the append, so content can exceed the limit by at most one buffer before it is
    // refused. A file of exactly 65536 bytes still passes; one of 65537 does not.
    if (content.size() > kMaxCredentialsBytes) {
      failure = fmt::format("read {}: file too large", path);
      ::close(fd);
      return {"", EFBIG};
    }
  }
  ::close(fd);
  return {std::move(content), 0};
}

// A decimal integer with an optional sign, or 0.
int64_t ParseLoginTime(const std::string& text) {
  std::string_view digits = text;
  // from_chars accepts a minus sign but no plus, so the plus is taken off first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fill the whole text: "1700000000" is taken, while trailing characters, a
  // leading space or an overflow give 0, which CheckLoginTsamp treats as long expired.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

struct Credentials {
  std::string email;
  std::string password;
  int64_t loginTime = 0;
};

// Reads, deciphers and splits the hub's file. The first three lines are e-mail, password and login
// time; further lines are ignored. An unreadable login time is no failure here, it only rules out
// the offline login.
std::pair<Credentials, Error> HubCredentials() {
  const std::string path = orvane_perf::GetCredentialsFile();
  std::string failure;
  auto [bytes, errnum] = ReadFile(path, failure);
  if (errnum != 0) {
    // Only a missing file earns the advice about the hub; other read failures keep their plain
    // reason.
    if (errnum == ENOENT) failure += kCredentialsNotFound + HubDownloadUrl();
    Log("{}", failure);
    return {{}, WrapCustom(Code::NotLoggedIn, failure)};
  }
  auto [plain, err] = orvane_security::DecryptCreds(bytes);
  if (orvane_error::IsFailure(err)) return {{}, err};

  std::vector<std::string> lines;
  size_t start = 0;
  // The text after the last newline counts as a line even when empty, so "a\nb\n" gives three
  // lines and a login time of 0.
  for (;;) {
    const size_t end = plain.find('\n', start);
    lines.push_back(plain.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (lines.size() < 3)
    return {{},
            WrapCustom(Code::DecipherFailed,
                       "the credentials file holds fewer than three lines (e-mail, password, login time)")};
  return {{lines[0], lines[1], ParseLoginTime(lines[2])}, nullptr};
}

}  // namespace

// The record is built on the first call and kept until the process ends, so the returned reference
// stays valid.
const Error& ModalityNotPresentError() {
  static const Error e = WrapCustom(Code::ModalityNotInStore, "Modality is not present in sample manager");
  return e;
}

const Error& SampleNotRefreshedError() {
  static const Error e = WrapCustom(Code::SampleNotRefreshed, "Sample not refreshed");
  return e;
}

void WipeSecret(std::string& secret) {
  // Growing to the present capacity does not reallocate, so the same buffer is wiped in full: 5
  // characters in a capacity of 15 means 15 bytes overwritten.
  secret.resize(secret.capacity());
  // explicit_bzero is never optimised away, although the buffer is not read again.
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

void WipeLogin(qox::sdk::LoginProto& login) { WipeSecret(*login.mutable_password()); }

void WipePassword(orvane_msgs::UserDetails& user) {
  // Asked first because mutable_user would create an empty user in details that have none.
  if (user.has_user()) WipeSecret(*user.mutable_user()->mutable_password());
}

// A login 604799 seconds old still passes, one of 604800 does not. A time of 0, meaning none is
// known, fails.
bool CheckLoginTsamp(int64_t loginTime) { return NowSeconds() - loginTime < kOfflineLoginSeconds; }

std::tuple<orvane_msgs::UserDetails, std::string, Error> LoginUser(orvane_transport::WebsocketTransport& ws,
                                                                   const std::string& username,
                                                                   const std::string& password, bool hub,
                                                                   const std::string& connectionId) {
  // The login time 0 keeps a login by user name and password from passing the offline check below;
  // only the hub's file supplies another value.
  Credentials creds{username, password, 0};
  // The local copies of the password go with the call.
  struct Wipe {
    // A reference, so the destructor wipes whatever creds.password holds at the end, including the
    // hub's password moved in later. The guard is declared after creds and is therefore destroyed
    // before it.
    std::string& mSecret;
    ~Wipe() { WipeSecret(mSecret); }
  } wipeCreds{creds.password};
  if (hub) {
    auto [stored, err] = HubCredentials();
    if (orvane_error::IsFailure(err)) return {{}, "", err};
    // Wiped before the assignment, which may free or hand over the old buffer with its contents
    // intact.
    WipeSecret(creds.password);
    creds = std::move(stored);
  }

  orvane_msgs::UserDetails details;
  // Asked once, so the location lookup and the offline decision rest on the same answer.
  const bool open = ws.IsConnected();
  if (open) {
    auto [location, err] = orvane_msgs::GetLocation(false);
    // A missing location does not stop the login; the request then goes out without one.
    if (orvane_error::IsFailure(err)) {
      Log("Could not get the location, code {}: {}", err->code(), err->description());
    } else {
      *details.mutable_location() = std::move(location);
    }
  }
  details.mutable_user()->set_email(creds.email);
  details.mutable_user()->set_password(creds.password);
  details.mutable_user()->set_join_date(creds.loginTime);

  // Without a cloud connection a recent hub login stands on its own.
  if (!open && CheckLoginTsamp(creds.loginTime)) return {std::move(details), "", orvane_error::SuccessError()};

  std::string data;
  if (!details.SerializeToString(&data))
    return {{}, "", WrapCustom(Code::SerializeFailed, "proto: cannot serialize the login request")};
  // A fixed request: no timestamp, no core version.
  Message request;
  request.set_clienttype(orvane_common::ClientTypeUser);
  request.set_action(SignalAction::RegisterUser);
  request.set_actionstate(orvane_msgs::ActionState::Request);
  request.set_data(std::move(data));
  request.set_connectionid(connectionId);
  Error sent = ws.SendMessage(request);
  // Done before `sent` is examined, so the buffer is wiped whether or not the send worked.
  WipeSecret(*request.mutable_data());  // the serialized request holds the password
  if (orvane_error::IsFailure(sent)) return {{}, "", sent};

  Message reply;
  if (Error err = ws.ReadMessageFor(reply, orvane_transport::ReplyWait()); orvane_error::IsFailure(err))
    return {{}, "", err};
  if (!reply.success()) {
    // The reply's own record is used only if it marks a failure; passing on one that says success
    // would make a refusal look like a login.
    if (reply.has_error() && !reply.error().success())
      return {{}, "", std::make_shared<const orvane_error::ErrorRecord>(reply.error())};
    return {{}, "", WrapCustom(Code::NotLoggedIn, "Login was refused by the cloud server")};
  }
  orvane_msgs::UserDetails answer;
  if (!answer.ParseFromString(reply.data()))
    return {{}, "", WrapCustom(Code::ParseFailed, "proto: cannot parse invalid wire-format data")};
  // Fields set in the answer replace those sent, and fields it leaves out keep their value, so the
  // password and location survive unless the cloud supplies its own.
  details.MergeFrom(answer);
  // Set after the merge, so that a join date in the answer cannot replace the time of this login.
  details.mutable_user()->set_join_date(NowSeconds());
  return {std::move(details), reply.connectionid(), orvane_error::SuccessError()};
}

CloudLogin DialAndLogin(orvane_transport::WebsocketTransport& ws, const qox::sdk::LoginProto& login,
                        const std::string& connectionId, const std::function<bool()>& stop) {
  CloudLogin result;
  if (Error err = ws.OpenChannel(orvane_security::CloudPort(), orvane_security::GetTarvenoxIP());
      orvane_error::IsFailure(err)) {
    result.err = std::move(err);
    result.dialFailed = true;
    return result;
  }
  // Asked after the dial, which can block for a while, so a stop requested meanwhile is seen
  // before any credentials are sent. `err` stays null and the channel is not closed here: callers
  // must look at `stopped` before reading a null `err` as logged in.
  if (stop && stop()) {
    result.stopped = true;
    return result;
  }
  std::tie(result.user, result.connectionId, result.err) =
      LoginUser(ws, login.username(), login.password(), login.systraylogin(), connectionId);
  return result;
}

// Sends the user id as the sender and hands the reply's data back as received, without checking
// that it is JSON.
std::pair<std::string, Error> GetICEFromCloud(orvane_transport::WebsocketTransport& ws, const std::string& userId,
                                              uint32_t clientType) {
  Message request;
  request.set_clienttype(clientType);
  request.set_action(SignalAction::GetICE);
  request.set_senderid(userId);
  if (Error err = ws.SendMessage(request); orvane_error::IsFailure(err)) {
    Log("Error sending ICE request: {}", err->description());
    return {"", err};
  }
  Message reply;
  if (Error err = ws.ReadMessageFor(reply, orvane_transport::ReplyWait()); orvane_error::IsFailure(err))
    return {"", err};
  if (!reply.success()) {
    if (reply.has_error() && !reply.error().success())
      return {"", std::make_shared<const orvane_error::ErrorRecord>(reply.error())};
    // A refusal is never an empty configuration.
    return {"", WrapCustom(Code::SignallingFailed, "The cloud server refused the ICE configuration request")};
  }
  return {reply.data(), nullptr};
}

}  // namespace orvane
