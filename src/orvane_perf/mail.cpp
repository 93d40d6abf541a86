#include "orvane_perf/mail.h"

#include <curl/curl.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "orvane_perf/log.h"

using orvane_error::Code;

namespace orvane_perf {
namespace {

using Clock = std::chrono::steady_clock;

// Quoted-printable lines, soft break included (RFC 2045).
constexpr size_t kMaxBodyLine = 76;
// An encoded word may be 75 characters long (RFC 2047); "=?UTF-8?q?" and "?=" take 12.
constexpr size_t kMaxEncodedWord = 75;
constexpr std::string_view kWordPrefix = "=?UTF-8?q?";
constexpr std::string_view kWordSuffix = "?=";
// Header lines should stay within 78 characters (RFC 5322).
constexpr size_t kMaxHeaderLine = 78;
// The first send command may find a connection that the server dropped; one more
// connection is enough to tell a transient drop from a dead server.
constexpr int kSendAttempts = 2;

// Mail failures have no code of their own; CloseLogging ignores them anyway.
orvane_error::Error Fail(const std::string& text) { return orvane_error::WrapCustom(Code::Uncoded, text); }

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHexEscape(std::string& out, unsigned char c) {
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// Only '\n' breaks lines, so a '\r' in the text survives the round trip as =0D.
std::string QuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    size_t column = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      std::string token;
      // Whitespace at a line's end would be stripped in transit.
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) token = static_cast<char>(c);
      else AppendHexEscape(token, c);
      // Leave room for the soft break's '=' unless this token ends the line.
      const size_t limit = last ? kMaxBodyLine : kMaxBodyLine - 1;
      if (column + token.size() > limit) {
        out += "=\r\n";
        column = 0;
      }
      out += token;
      column += token.size();
    }
    if (nl == std::string_view::npos) break;
    out += "\r\n";
    start = nl + 1;
  }
  return out;
}

bool NeedsEncodedWords(std::string_view headerName, std::string_view value) {
  if (headerName.size() + 2 + value.size() > kMaxHeaderLine) return true;
  if (value.find("=?") != std::string_view::npos) return true;
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return true;
  return false;
}

// Q-encoded words, folded onto continuation lines; a UTF-8 sequence is never split.
std::string EncodeHeaderValue(std::string_view headerName, std::string_view value) {
  if (!NeedsEncodedWords(headerName, value)) return std::string(value);
  const size_t room = kMaxEncodedWord - kWordPrefix.size() - kWordSuffix.size();
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += "\r\n ";
    out.append(kWordPrefix).append(word).append(kWordSuffix);
    word.clear();
  };
  size_t i = 0;
  while (i < value.size()) {
    size_t len = 1;
    while (i + len < value.size() && len < 4 && (static_cast<unsigned char>(value[i + len]) & 0xC0) == 0x80) ++len;
    std::string encoded;
    for (size_t k = i; k < i + len; ++k) {
      const unsigned char c = static_cast<unsigned char>(value[k]);
      if (c == ' ') encoded += '_';
      else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '!' || c == '*' ||
               c == '+' || c == '-' || c == '/')
        encoded += static_cast<char>(c);
      else AppendHexEscape(encoded, c);
    }
    if (word.size() + encoded.size() > room) flush();
    word += encoded;
    i += len;
  }
  flush();
  return out;
}

std::string MailDate(std::time_t date) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  localtime_r(&date, &t);
  long offset = t.tm_gmtoff / 60;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, sign, offset / 60, offset % 60);
  return buf;
}

std::string MessageId(std::string_view account) {
  std::random_device rd;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", rd());
    id += part;
  }
  const size_t at = account.rfind('@');
  return "<" + id + "@" + std::string(at == std::string_view::npos ? "localhost" : account.substr(at + 1)) + ">";
}

// A bare address: it goes into headers and SMTP commands unquoted.
bool ValidAccount(std::string_view a) {
  if (a.empty() || a.size() > 254) return false;
  const size_t at = a.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == a.size() || a.find('@', at + 1) != std::string_view::npos)
    return false;
  for (unsigned char c : a) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::string_view("<>()[]\\,;:\"").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// A host name or IP address: it goes into the URL unescaped.
bool ValidHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  const bool ipv6 = h.find(':') != std::string_view::npos;
  for (char c : h) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (ipv6 ? !(alnum || c == ':' || c == '.') : !(alnum || c == '.' || c == '-')) return false;
  }
  return true;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One connection's worth of state, seen by curl's callbacks on the calling thread.
struct Attempt {
  CURL* handle = nullptr;
  const MailTimeouts* timeouts = nullptr;
  std::string_view message;
  size_t offset = 0;
  Clock::time_point start;
  // Watched through curl's protocol trace. The trace includes the login, so only
  // these flags are taken from it; its data is never kept or logged.
  bool mailFromSent = false;
  bool replyAfterMailFrom = false;
  Clock::time_point sendStart;
  const char* timedOutStep = nullptr;
  CURLcode result = CURLE_OK;
};

size_t ReadMessage(char* buffer, size_t size, size_t count, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t n = std::min(size * count, a->message.size() - a->offset);
  std::memcpy(buffer, a->message.data() + a->offset, n);
  a->offset += n;
  return n;
}

int Trace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* a = static_cast<Attempt*>(user);
  if (type == CURLINFO_HEADER_OUT && !a->mailFromSent && size >= 9 && strncasecmp(data, "MAIL FROM", 9) == 0) {
    a->mailFromSent = true;
    a->sendStart = Clock::now();
  } else if (type == CURLINFO_HEADER_IN && a->mailFromSent) {
    a->replyAfterMailFrom = true;
  }
  return 0;
}

// Curl calls this at least once a second; it enforces the limit of each step,
// which curl's own timeouts only bound as a sum.
int CheckDeadlines(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  const Clock::time_point now = Clock::now();
  if (a->mailFromSent) {
    if (now - a->sendStart > a->timeouts->send) a->timedOutStep = "sending the mail";
  } else {
    curl_off_t connectUs = 0;
    curl_easy_getinfo(a->handle, CURLINFO_CONNECT_TIME_T, &connectUs);
    if (connectUs <= 0) {
      if (now - a->start > a->timeouts->connect) a->timedOutStep = "connecting";
    } else if (now - (a->start + std::chrono::microseconds(connectUs)) > a->timeouts->handshake) {
      a->timedOutStep = "greeting, STARTTLS and login";
    }
  }
  return a->timedOutStep ? 1 : 0;
}

// The first send command found the connection timed out or closed: no reply to it,
// and a failure of the transport rather than an answer of the server.
bool ConnectionLost(const Attempt& a) {
  if (!a.mailFromSent || a.replyAfterMailFrom) return false;
  switch (a.result) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
      return true;
    default:
      return false;
  }
}

template <typename T>
void SetOpt(CURL* h, CURLoption opt, T value) {
  curl_easy_setopt(h, opt, value);
}

// One connection: connect, STARTTLS, login, send. `a` comes back with the trace flags.
orvane_error::Error SendOnce(const MailServer& server, const std::string& message, Attempt& a) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Fail("mail: cannot create a curl handle");
  CURL* h = handle.get();
  std::unique_ptr<curl_slist, SlistDeleter> rcpt(curl_slist_append(nullptr, ("<" + server.account + ">").c_str()));
  if (!rcpt) return Fail("mail: out of memory");

  const std::string hostPart = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
  const std::string url = "smtp://" + hostPart + ":" + std::to_string(server.port);
  const std::string from = "<" + server.account + ">";
  const MailTimeouts& t = server.timeouts;
  char errorText[CURL_ERROR_SIZE] = {0};

  a.handle = h;
  a.timeouts = &t;
  a.message = message;

  SetOpt(h, CURLOPT_URL, url.c_str());
  SetOpt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  SetOpt(h, CURLOPT_NOSIGNAL, 1L);
  SetOpt(h, CURLOPT_ERRORBUFFER, errorText);
  SetOpt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  SetOpt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  SetOpt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  SetOpt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!server.caFile.empty()) SetOpt(h, CURLOPT_CAINFO, server.caFile.c_str());
  SetOpt(h, CURLOPT_USERNAME, server.account.c_str());
  SetOpt(h, CURLOPT_PASSWORD, server.password.c_str());
  SetOpt(h, CURLOPT_MAIL_FROM, from.c_str());
  SetOpt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  SetOpt(h, CURLOPT_UPLOAD, 1L);
  SetOpt(h, CURLOPT_READFUNCTION, &ReadMessage);
  SetOpt(h, CURLOPT_READDATA, &a);
  // Curl's own limits bound the sums; CheckDeadlines holds each step to its own.
  SetOpt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((t.connect + t.handshake).count()));
  SetOpt(h, CURLOPT_TIMEOUT_MS, static_cast<long>((t.connect + t.handshake + t.send).count()));
  SetOpt(h, CURLOPT_NOPROGRESS, 0L);
  SetOpt(h, CURLOPT_XFERINFOFUNCTION, &CheckDeadlines);
  SetOpt(h, CURLOPT_XFERINFODATA, &a);
  // The trace only reaches Trace, never a stream.
  SetOpt(h, CURLOPT_VERBOSE, 1L);
  SetOpt(h, CURLOPT_DEBUGFUNCTION, &Trace);
  SetOpt(h, CURLOPT_DEBUGDATA, &a);

  a.start = Clock::now();
  const CURLcode rc = a.result = curl_easy_perform(h);
  if (rc == CURLE_OK) return nullptr;
  std::string text = "mail to " + hostPart + ":" + std::to_string(server.port) + " failed: ";
  if (rc == CURLE_ABORTED_BY_CALLBACK && a.timedOutStep) {
    text += std::string(a.timedOutStep) + " timed out";
  } else {
    text += curl_easy_strerror(rc);
    if (errorText[0]) text += std::string(" (") + errorText + ")";
  }
  return Fail(text);
}

}  // namespace

std::string p1(const orvane_settings::Settings& settings) { return settings.mailAccount; }

orvane_error::Error p2(const orvane_settings::Settings& settings, std::string& password) {
  if (settings.mailPasswordFile.empty()) return Fail("mail: no mail_password_file is set");
  if (orvane_error::Error err = orvane_settings::ReadSecretFile(settings.mailPasswordFile, password))
    return Fail("mail password: " + err->description());
  return nullptr;
}

std::string BuildMail(std::string_view account, std::string_view subject, std::string_view text, std::time_t date) {
  std::string m;
  m += "Date: " + MailDate(date) + "\r\n";
  m += "From: " + std::string(account) + "\r\n";
  m += "To: " + std::string(account) + "\r\n";
  m += "Subject: " + EncodeHeaderValue("Subject", subject) + "\r\n";
  m += "Message-ID: " + MessageId(account) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  m += "\r\n";
  m += QuotedPrintable(text);
  return m;
}

orvane_error::Error SendMail(const MailServer& server, const std::string& message) {
  if (!ValidHost(server.host)) return Fail("mail: the mail server is not a valid host name");
  if (!ValidAccount(server.account)) return Fail("mail: the mail account is not a plain e-mail address");
  GlobalInit();
  orvane_error::Error err;
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    Attempt a;
    err = SendOnce(server, message, a);
    if (!err) return nullptr;
    if (!ConnectionLost(a)) break;
  }
  return err;
}

orvane_error::Error SendLogs(std::string_view logDir, std::string_view tag, std::string_view text) {
  orvane_settings::Settings settings;
  if (orvane_error::Error err = orvane_settings::Load(settings)) return Fail("mail settings: " + err->description());
  if (p1(settings).empty() || settings.mailServer.empty()) return nullptr;  // mail-out is off

  MailServer server;
  server.host = settings.mailServer;
  server.port = settings.mailPort;
  server.account = p1(settings);
  server.caFile = settings.mailCaFile;
  struct Wipe {
    std::string& mSecret;
    ~Wipe() { explicit_bzero(mSecret.data(), mSecret.size()); }
  } wipe{server.password};
  if (orvane_error::Error err = p2(settings, server.password)) return err;
  const std::string subject = std::string(tag) + "-" + std::string(logDir);
  return SendMail(server, BuildMail(server.account, subject, text, std::time(nullptr)));
}

}  // namespace orvane_perf
