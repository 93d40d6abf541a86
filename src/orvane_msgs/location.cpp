#include "orvane_msgs/location.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "orvane_msgs/json_reader.h"
#include "orvane_settings/settings.h"

using orvane_error::Code;

namespace orvane_msgs {
namespace {

constexpr long kMaxRedirects = 10;

std::pair<Location, orvane_error::Error> Failed(std::string text) {
  return {Location{}, orvane_error::WrapCustom(Code::GeolocationFailed, text)};
}

// The setting ends up inside a URL: only a host name, an IPv4 address, a
// bracketed IPv6 address and a port may appear, never a path, user or scheme.
bool PlainHost(std::string_view host) {
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// libcurl's process-wide set-up, once, before the first handle.
void CurlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;  // a failure shows up again as curl_easy_init returning null
}

struct Body {
  std::string text;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->text.size() + n > kGeolocationMaxBody) {
    body->tooLarge = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  body->text.append(data, n);
  return n;
}

}  // namespace

std::pair<Location, orvane_error::Error> GetLocation(bool skip) {
  if (skip) return {Location{}, nullptr};
  orvane_settings::Settings settings;
  if (orvane_error::Error err = orvane_settings::Load(settings); orvane_error::IsFailure(err))
    return {Location{}, orvane_error::WrapError(Code::GeolocationFailed, err)};
  return GetLocationFrom(settings.geolocationHost, kGeolocationTimeout);
}

std::pair<Location, orvane_error::Error> GetLocationFrom(std::string_view host, std::chrono::milliseconds timeout) {
  if (host.empty()) return {Location{}, nullptr};
  if (!PlainHost(host)) return Failed(fmt::format("invalid geolocation host \"{}\"", host));
  const std::string url = fmt::format("http://{}/json", host);

  CurlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Failed(fmt::format("Get \"{}\": cannot create an HTTP client", url));

  Body body;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Called from any thread; timeouts must not rely on SIGALRM.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A redirect must never lead to file:, ftp: or any other scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

  // Any status code is an answer; only the body matters.
  const CURLcode rc = curl_easy_perform(h);
  if (body.tooLarge)
    return Failed(fmt::format("Get \"{}\": reply body larger than {} bytes", url, kGeolocationMaxBody));
  if (rc != CURLE_OK)
    return Failed(fmt::format("Get \"{}\": {}", url, detail[0] ? detail : curl_easy_strerror(rc)));

  Location location;
  if (orvane_error::Error err = ReadJson(body.text, location); orvane_error::IsFailure(err))
    return {Location{}, orvane_error::WrapError(Code::GeolocationFailed, err)};
  return {std::move(location), nullptr};
}

}  // namespace orvane_msgs
