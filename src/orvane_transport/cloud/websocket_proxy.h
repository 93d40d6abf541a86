#pragma once
// The HTTP proxy a websocket dial goes through, taken from the environment the
// usual way: HTTPS_PROXY (or https_proxy) for "wss", HTTP_PROXY (or http_proxy)
// for "ws", minus the hosts NO_PROXY (or no_proxy) names. Loopback addresses
// and "localhost" are never proxied. The dial then opens an HTTP CONNECT tunnel.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orvane_error/error.h"

namespace orvane_transport {

struct ProxyTarget {
  std::string host;
  uint16_t port = 80;
  std::string authorization;  // "Basic ..." from user info in the proxy URL, or empty
};

// The environment lookup is a parameter so tests need not change the process
// environment.
using EnvLookup = std::function<const char*(const char*)>;

// None when the dial goes direct. A proxy URL that cannot be used (not http://,
// no host, bad port) is a failure (Code::Uncoded, the caller wraps it).
std::pair<std::optional<ProxyTarget>, orvane_error::Error> ProxyFromEnvironment(std::string_view scheme,
                                                                                std::string_view host,
                                                                                uint16_t port,
                                                                                const EnvLookup& env);
std::pair<std::optional<ProxyTarget>, orvane_error::Error> ProxyFromEnvironment(std::string_view scheme,
                                                                                std::string_view host,
                                                                                uint16_t port);

// Parses "http://user:pass@host:port" (the scheme may be left out).
std::pair<std::optional<ProxyTarget>, orvane_error::Error> ParseProxyUrl(std::string_view url);

// Whether a NO_PROXY list exempts host:port.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port);

}  // namespace orvane_transport
