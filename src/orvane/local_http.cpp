/*
 * Performs one blocking HTTP GET through libcurl and gathers the reply in memory. HttpGet sets up
 * a fresh handle for each call, and OnBody appends the incoming chunks to a Body on HttpGet's
 * stack until the cap would be passed. A failure comes back as text, with an empty body.
 */
#include "orvane/local_http.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace orvane {
namespace {

struct Body {
  std::string text;
  size_t max = 0;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  // Tested before appending, so text never outgrows max: with max 10 and 8 bytes held, a chunk of
  // 2 fits and one of 3 ends the transfer.
  if (body->text.size() + n > body->max) {
    body->tooLarge = true;
    return 0;  // libcurl stops with CURLE_WRITE_ERROR
  }
  body->text.append(data, n);
  return n;
}

void CurlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;  // a failure shows up as curl_easy_init returning null
}

}  // namespace

HttpReply HttpGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxBody) {
  CurlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {"", fmt::format("Get \"{}\": cannot create an HTTP client", url)};
  Body body;
  body.max = maxBody;
  char detail[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // any thread; no SIGALRM for time-outs
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // loopback services: never through a proxy from the environment
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  const CURLcode rc = curl_easy_perform(h);
  // Tested before rc, because an oversized body also ends in CURLE_WRITE_ERROR and would otherwise
  // get curl's general text.
  if (body.tooLarge) return {"", fmt::format("Get \"{}\": reply body larger than {} bytes", url, maxBody)};
  // detail starts zeroed, so an empty first byte means libcurl left no specific message.
  if (rc != CURLE_OK) return {"", fmt::format("Get \"{}\": {}", url, detail[0] ? detail : curl_easy_strerror(rc))};
  return {std::move(body.text), ""};
}

}  // namespace orvane
