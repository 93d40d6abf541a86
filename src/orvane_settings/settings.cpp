#include "orvane_settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

using orvane_error::Code;

namespace orvane_settings {
namespace {

using json = nlohmann::json;

// A secret is a password or a key; anything larger is not what the file should hold.
constexpr off_t kMaxSecretBytes = 64 * 1024;

// A wait longer than a day is a typo, not a setting.
constexpr uint64_t kMaxMillis = 86400000;

// Settings errors carry no code of their own: callers wrap them with theirs.
orvane_error::Error Fail(const std::string& text) { return orvane_error::WrapCustom(Code::Uncoded, text); }

std::string ErrnoText(int err) { return std::strerror(err); }

std::string Home() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// Relative file names are taken from the settings folder, so the settings mean the
// same whatever the host's working folder is.
std::string ResolveFile(const std::string& name, const std::string& folder) {
  if (name.empty() || name.front() == '/') return name;
  return folder + "/" + name;
}

class Reader {
 public:
  explicit Reader(const json& doc) : mDoc(doc) {}

  void String(const char* key, std::string& out) {
    const json* v = Find(key);
    if (!v) return;
    if (!v->is_string()) return Wrong(key, "a string");
    out = v->get<std::string>();
  }

  void Port(const char* key, uint16_t& out) {
    const json* v = Find(key);
    if (!v) return;
    // A negative JSON integer is not "unsigned"; floats and other kinds are refused too.
    if (!v->is_number_unsigned() || v->get<uint64_t>() < 1 || v->get<uint64_t>() > 65535)
      return Wrong(key, "a port number from 1 to 65535");
    out = static_cast<uint16_t>(v->get<uint64_t>());
  }

  // A non-negative integer count of milliseconds.
  void Millis(const char* key, std::chrono::milliseconds& out) {
    const json* v = Find(key);
    if (!v) return;
    if (!v->is_number_unsigned() || v->get<uint64_t>() > kMaxMillis)
      return Wrong(key, "a whole number of milliseconds from 0 to 86400000");
    out = std::chrono::milliseconds(v->get<uint64_t>());
  }

  void StringList(const char* key, std::vector<std::string>& out) {
    const json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Wrong(key, "an array of strings");
    std::vector<std::string> list;
    for (const json& item : *v) {
      if (!item.is_string()) return Wrong(key, "an array of strings");
      list.push_back(item.get<std::string>());
    }
    out = std::move(list);
  }

  // The first kind mismatch, if any.
  const std::string& error() const { return mError; }

 private:
  const json* Find(const char* key) const {
    if (!mError.empty()) return nullptr;
    auto it = mDoc.find(key);
    return it == mDoc.end() ? nullptr : &*it;
  }

  void Wrong(const char* key, const char* kind) {
    if (mError.empty()) mError = std::string("settings key \"") + key + "\" must be " + kind;
  }

  const json& mDoc;
  std::string mError;
};

}  // namespace

std::string SettingsPath() { return Home() + "/.qox/settings.json"; }

orvane_error::Error Load(Settings& out) {
  const std::string path = SettingsPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    if (err == ENOENT) {
      out = Settings{};
      return nullptr;
    }
    return Fail("open " + path + ": " + ErrnoText(err));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": " + ErrnoText(errno));

  json doc;
  try {
    doc = json::parse(buffer.str());
  } catch (const json::exception& e) {
    return Fail("settings file " + path + " is not valid JSON: " + e.what());
  }
  if (!doc.is_object()) return Fail("settings file " + path + " must hold a JSON object");

  const std::string folder = Home() + "/.qox";
  Settings s;
  Reader r(doc);
  r.String("cloud_address", s.cloudAddress);
  r.Port("cloud_port", s.cloudPort);
  r.String("mail_server", s.mailServer);
  r.Port("mail_port", s.mailPort);
  r.String("mail_account", s.mailAccount);
  r.String("mail_password_file", s.mailPasswordFile);
  r.String("mail_ca_file", s.mailCaFile);
  r.String("geolocation_host", s.geolocationHost);
  r.String("tls_ca_file", s.tlsCaFile);
  r.String("tls_cert_file", s.tlsCertFile);
  r.String("tls_key_file", s.tlsKeyFile);
  r.String("credentials_key_file", s.credentialsKeyFile);
  r.StringList("ice_local_addresses", s.iceLocalAddresses);
  r.String("hub_download_url", s.hubDownloadUrl);
  r.Millis("reply_wait_ms", s.replyWait);
  r.Millis("discovery_delay_ms", s.discoveryDelay);
  r.Millis("discovery_time_limit_ms", s.discoveryTimeLimit);
  r.Millis("local_http_timeout_ms", s.localHttpTimeout);
  r.Millis("connect_retry_wait_ms", s.connectRetryWait);
  r.Millis("connect_reply_wait_ms", s.connectReplyWait);
  r.Millis("answer_wait_ms", s.answerWait);
  r.Millis("answer_handover_wait_ms", s.answerHandoverWait);
  r.Millis("disconnect_reply_wait_ms", s.disconnectReplyWait);
  r.Millis("reconnect_interval_ms", s.reconnectInterval);
  if (!r.error().empty()) return Fail(r.error() + " (" + path + ")");

  for (std::string* file : {&s.mailPasswordFile, &s.mailCaFile, &s.tlsCaFile, &s.tlsCertFile, &s.tlsKeyFile,
                            &s.credentialsKeyFile})
    *file = ResolveFile(*file, folder);
  out = std::move(s);
  return nullptr;
}

orvane_error::Error ReadSecretFile(const std::string& path, std::string& out) {
  if (path.empty()) return Fail("no secret file is set");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  struct Closer {
    int mFd;
    ~Closer() { ::close(mFd); }
  } closer{fd};

  // Checked on the open descriptor, so the file cannot be swapped after the check.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail("stat " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail("secret file " + path + " is not a regular file");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail("secret file " + path + " has mode " + mode +
                ": group and others must have no permission on it (chmod 600)");
  }
  if (st.st_size > kMaxSecretBytes) return Fail("secret file " + path + " is too large");

  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > static_cast<size_t>(kMaxSecretBytes)) return Fail("secret file " + path + " is too large");
  }
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  out = std::move(content);
  return nullptr;
}

}  // namespace orvane_settings
