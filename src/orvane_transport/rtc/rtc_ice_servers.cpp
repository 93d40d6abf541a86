/*
 * Reads a JSON list of ICE servers and turns it into the STUN and TURN URIs that the WebRTC stack
 * takes. ParseICEServers checks the JSON types, and ToStackICEConfig then parses each URL and
 * sorts it into the one STUN server, the TURN list or the ignored list with a reason. The two
 * stages treat errors differently: a wrong JSON type rejects the whole list, while an unusable URL
 * costs only itself. RedactedICEServers writes the same list without user names and credentials.
 */
#include "orvane_transport/rtc/rtc_ice_servers.h"

#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

using orvane_error::Code;

namespace orvane_transport {
namespace {

using Json = nlohmann::json;

// Default ports of RFC 7064/7065.
constexpr int kStunPort = 3478;
constexpr int kTurnsPort = 5349;

// Folds byte by byte with tolower. The casts matter because tolower is undefined for negative char
// values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Value of the member named `name` ignoring case; an exact match wins.
const Json* Member(const Json& object, std::string_view name) {
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == name) return &it.value();
    // Among several inexact matches the first in key order counts, and nlohmann's default objects
    // are sorted: for URLs, "Urls" wins over "urls".
    if (folded == nullptr && EqualFold(it.key(), name)) folded = &it.value();
  }
  return folded;
}

std::string TypeError(std::string_view member, const Json& value, std::string_view wanted) {
  return fmt::format("json: cannot read {} value into member {} of type {}", value.type_name(), member, wanted);
}

struct Url {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;    // IPv6 kept in brackets
  int port = 0;
  std::string transport;  // turn only: udp or tcp, or empty
};

// Checks characters, not address syntax. That is enough to keep separators such as '@', '/' and
// '?' out of the URI built from the host later. The size test rejects an empty pair of brackets.
bool ValidHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.back() != ']' || host.size() < 3) return false;
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    return true;
  }
  for (char c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

// On failure returns nothing and puts a short reason in why. For example,
// "turns:relay?transport=tcp" gives scheme turns, host relay, port 5349 and transport tcp.
std::optional<Url> ParseUrl(std::string_view text, std::string& why) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    why = "no scheme";
    return std::nullopt;
  }
  Url url;
  url.scheme = std::string(text.substr(0, colon));
  for (auto& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (url.scheme != "stun" && url.scheme != "stuns" && url.scheme != "turn" && url.scheme != "turns") {
    why = "unknown scheme";
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host = rest;
  std::string_view port;
  const auto bracket = rest.rfind(']');
  const auto lastColon = rest.rfind(':');
  // A colon inside brackets belongs to the IPv6 address. In "[::1]:3479" the last colon follows
  // the bracket and starts the port; in "[::1]" it comes before, so there is no port. An IPv6
  // address without brackets ends as a bad host.
  if (lastColon != std::string_view::npos && (bracket == std::string_view::npos || lastColon > bracket)) {
    host = rest.substr(0, lastColon);
    port = rest.substr(lastColon + 1);
  }
  if (!ValidHost(host)) {
    why = "bad host";
    return std::nullopt;
  }
  url.host = std::string(host);
  // A trailing colon with nothing after it also gets the default port.
  if (port.empty()) {
    url.port = url.scheme == "turns" || url.scheme == "stuns" ? kTurnsPort : kStunPort;
  } else {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), url.port);
    // from_chars stops at the first character that is not a digit, so the end check refuses
    // "3478x". Numbers too large for int come back as an error, and the range test catches 0,
    // negative values and those above 65535.
    if (ec != std::errc() || end != port.data() + port.size() || url.port < 1 || url.port > 65535) {
      why = "bad port";
      return std::nullopt;
    }
  }
  if (!query.empty()) {
    // The prefix test accepts turn and turns. The query must match in full, so a second parameter
    // or different case is refused.
    if (url.scheme.rfind("turn", 0) != 0 || (query != "transport=udp" && query != "transport=tcp")) {
      why = "unsupported query";
      return std::nullopt;
    }
    url.transport = std::string(query.substr(query.find('=') + 1));
  }
  return url;
}

}  // namespace

orvane_error::Error ParseICEServers(std::string_view json, std::vector<ICEServer>& out) {
  // Filled locally and moved to out at the very end, so a failed call leaves the caller's list as
  // it was.
  std::vector<ICEServer> servers;
  try {
    const Json doc = Json::parse(json);
    // A null document counts as an empty list.
    if (!doc.is_null() && !doc.is_array())
      return orvane_error::WrapCustom(Code::AnswerUnreadable, TypeError("", doc, "array"));
    if (doc.is_array()) {
      for (const Json& item : doc) {
        ICEServer server;
        if (item.is_null()) {
          // A null entry keeps its place as a server without URLs, which adds nothing to the stack
          // configuration.
          servers.push_back(server);
          continue;
        }
        if (!item.is_object())
          return orvane_error::WrapCustom(Code::AnswerUnreadable, TypeError("ICEServer", item, "object"));
        if (const Json* urls = Member(item, "URLs"); urls != nullptr && !urls->is_null()) {
          if (!urls->is_array())
            return orvane_error::WrapCustom(Code::AnswerUnreadable, TypeError("URLs", *urls, "[]string"));
          for (const Json& u : *urls) {
            if (!u.is_string()) return orvane_error::WrapCustom(Code::AnswerUnreadable, TypeError("URLs", u, "string"));
            server.URLs.push_back(u.get<std::string>());
          }
        }
        // Both members follow one rule: absent or null leaves the string empty, and other types
        // are an error. The pointers aim into this round's server, so they must be used before it
        // is moved into the list.
        for (auto [name, field] : {std::pair{"Username", &server.Username}, std::pair{"Credential", &server.Credential}}) {
          const Json* v = Member(item, name);
          if (v == nullptr || v->is_null()) continue;
          if (!v->is_string()) return orvane_error::WrapCustom(Code::AnswerUnreadable, TypeError(name, *v, "string"));
          *field = v->get<std::string>();
        }
        if (const Json* t = Member(item, "CredentialType"); t != nullptr && !t->is_null()) {
          if (!t->is_number_integer())
            return orvane_error::WrapCustom(Code::AnswerUnreadable, TypeError("CredentialType", *t, "int"));
          // Read as 64 bits before the range check, so that 4294967297 is refused instead of being
          // cut down to 1.
          const auto value = t->get<int64_t>();
          if (value < 0 || value > 1)
            return orvane_error::WrapCustom(Code::AnswerUnreadable,
                                            fmt::format("json: unknown CredentialType {}", value));
          server.CredentialType = static_cast<int>(value);
        }
        servers.push_back(std::move(server));
      }
    }
  } catch (const std::exception& e) {
    return orvane_error::WrapCustom(Code::AnswerUnreadable, e.what());
  }
  out = std::move(servers);
  return nullptr;
}

std::optional<std::string> RedactedICEServers(const std::vector<ICEServer>& servers) {
  try {
    Json list = Json::array();
    for (const auto& s : servers) list.push_back(Json{{"urls", s.URLs}, {"credentialType", s.CredentialType}});
    // dump throws on text that is not valid UTF-8, and the caller then gets no value instead of an
    // exception.
    return list.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Needed because ':' and '@' separate the parts of a TURN URI: the credential "p@x" must become
// "p%40x" or the host would start too early. The loop variable is unsigned so that bytes above 127
// give two hex digits.
std::string PercentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

StackICEConfig ToStackICEConfig(const std::vector<ICEServer>& servers) {
  StackICEConfig config;
  for (const auto& server : servers) {
    for (const auto& text : server.URLs) {
      std::string why;
      auto url = ParseUrl(text, why);
      if (!url) {
        config.ignored.push_back(fmt::format("{}: {}", text, why));
        continue;
      }
      if (url->scheme == "stun") {
        // The first usable STUN URL wins, so the order of the servers matters; later ones are
        // reported as ignored.
        if (!config.stunServer.empty()) {
          config.ignored.push_back(fmt::format("{}: only one STUN server can be set", text));
          continue;
        }
        config.stunServer = fmt::format("stun://{}:{}", url->host, url->port);
      } else if (url->scheme == "stuns") {
        config.ignored.push_back(fmt::format("{}: STUN over TLS is not supported", text));
      } else {
        // These checks belong to the server but run for each of its URLs, so that every skipped
        // URL is listed with its reason.
        if (server.CredentialType != kCredentialPassword) {
          config.ignored.push_back(fmt::format("{}: OAuth credentials are not supported", text));
          continue;
        }
        if (server.Username.empty() || server.Credential.empty()) {
          config.ignored.push_back(fmt::format("{}: TURN needs a user name and a credential", text));
          continue;
        }
        std::string uri = fmt::format("{}://{}:{}@{}:{}", url->scheme, PercentEncode(server.Username),
                                      PercentEncode(server.Credential), url->host, url->port);
        if (!url->transport.empty()) uri += "?transport=" + url->transport;
        config.turnServers.push_back(std::move(uri));
      }
    }
  }
  return config;
}

}  // namespace orvane_transport
