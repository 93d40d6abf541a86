#pragma once
// Plain HTTP GET to services on this machine (the companion hub and a robot on
// the same machine). Never through a proxy, never following redirects, always
// within a time limit: the callers hold the client's connect lock meanwhile.

#include <chrono>
#include <cstddef>
#include <string>

namespace orvane {

struct HttpReply {
  std::string body;
  std::string failure;  // non-empty: the request or the body read failed
};

// Any status code counts as an answer; only the body is handed back. A body
// larger than maxBody is a failure.
HttpReply HttpGet(const std::string& url, std::chrono::milliseconds timeout, size_t maxBody);

}  // namespace orvane
