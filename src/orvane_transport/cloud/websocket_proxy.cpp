#include "orvane_transport/cloud/websocket_proxy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace orvane_transport {
namespace {

namespace ip = boost::asio::ip;
using orvane_error::Code;
using orvane_error::Error;
using orvane_error::WrapCustom;

constexpr uint16_t kDefaultProxyPort = 80;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::optional<ip::address> AsAddress(std::string_view host) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(Unbracket(host), ec);
  if (ec) return std::nullopt;
  return a;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc() && end == s.data() + i + 3) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Splits "host:port", "[v6]:port", "host" or a bare IPv6 address.
void SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    host = std::string(s.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == ':')
      port = std::string(s.substr(close + 2));
    return;
  }
  const size_t colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {
    host = std::string(s.substr(0, colon));
    port = std::string(s.substr(colon + 1));
  } else {
    host = std::string(s);
  }
}

const char* Either(const EnvLookup& env, const char* upper, const char* lower) {
  const char* v = env(upper);
  if (v == nullptr || *v == '\0') v = env(lower);
  return (v == nullptr || *v == '\0') ? nullptr : v;
}

}  // namespace

std::pair<std::optional<ProxyTarget>, Error> ParseProxyUrl(std::string_view url) {
  url = Trim(url);
  std::string_view rest = url;
  const size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    const std::string name = Lower(rest.substr(0, scheme));
    if (name != "http")
      return {std::nullopt, WrapCustom(Code::Uncoded, "proxy scheme \"" + name + "\" is not supported (only http)")};
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  ProxyTarget target;
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    target.authorization = "Basic " + Base64(PercentDecode(rest.substr(0, at)));
    rest.remove_prefix(at + 1);
  }
  std::string port;
  SplitHostPort(rest, target.host, port);
  if (target.host.empty())
    return {std::nullopt, WrapCustom(Code::Uncoded, "proxy URL \"" + std::string(url) + "\" has no host")};
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return {std::nullopt, WrapCustom(Code::Uncoded, "proxy URL \"" + std::string(url) + "\" has an invalid port")};
    target.port = static_cast<uint16_t>(value);
  } else {
    target.port = kDefaultProxyPort;
  }
  return {std::move(target), nullptr};
}

bool NoProxyMatches(std::string_view noProxy, std::string_view hostIn, uint16_t port) {
  const std::string host = Lower(Unbracket(hostIn));
  const std::optional<ip::address> hostIp = AsAddress(host);
  std::string_view list = noProxy;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // CIDR ranges match addresses.
    if (entry.find('/') != std::string_view::npos) {
      if (!hostIp) continue;
      boost::system::error_code ec;
      if (hostIp->is_v4()) {
        auto net = ip::make_network_v4(std::string(entry), ec);
        if (!ec && (hostIp->to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint()) return true;
      } else {
        auto net = ip::make_network_v6(std::string(entry), ec);
        if (!ec) {
          auto h = hostIp->to_v6().to_bytes();
          auto n = net.network().to_bytes();
          const unsigned bits = net.prefix_length();
          bool same = true;
          for (unsigned i = 0; i < bits && same; ++i) same = ((h[i / 8] ^ n[i / 8]) & (0x80 >> (i % 8))) == 0;
          if (same) return true;
        }
      }
      continue;
    }

    std::string entryHost, entryPort;
    if (AsAddress(entry)) {
      entryHost = Unbracket(entry);
    } else {
      SplitHostPort(entry, entryHost, entryPort);
    }
    if (!entryPort.empty() && entryPort != std::to_string(port)) continue;
    entryHost = Lower(entryHost);
    if (auto entryIp = AsAddress(entryHost)) {
      if (hostIp && *hostIp == *entryIp) return true;
      continue;
    }
    // A domain matches itself and every name below it; "*." and "." prefixes mean the same.
    if (entryHost.rfind("*.", 0) == 0) entryHost.erase(0, 1);
    if (!entryHost.empty() && entryHost.front() == '.') entryHost.erase(0, 1);
    if (host == entryHost) return true;
    if (host.size() > entryHost.size() && host.compare(host.size() - entryHost.size(), entryHost.size(), entryHost) == 0 &&
        host[host.size() - entryHost.size() - 1] == '.')
      return true;
  }
  return false;
}

std::pair<std::optional<ProxyTarget>, Error> ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                                  uint16_t port, const EnvLookup& env) {
  const std::string h = Lower(Unbracket(host));
  if (h == "localhost") return {std::nullopt, nullptr};
  if (auto a = AsAddress(h); a && a->is_loopback()) return {std::nullopt, nullptr};

  const char* proxy = scheme == "wss" ? Either(env, "HTTPS_PROXY", "https_proxy") : Either(env, "HTTP_PROXY", "http_proxy");
  if (proxy == nullptr) return {std::nullopt, nullptr};
  if (const char* noProxy = Either(env, "NO_PROXY", "no_proxy"); noProxy && NoProxyMatches(noProxy, h, port))
    return {std::nullopt, nullptr};
  return ParseProxyUrl(proxy);
}

std::pair<std::optional<ProxyTarget>, Error> ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                                  uint16_t port) {
  return ProxyFromEnvironment(scheme, host, port, [](const char* name) { return std::getenv(name); });
}

}  // namespace orvane_transport
