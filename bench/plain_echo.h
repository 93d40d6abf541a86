#pragma once
// The baseline of the local round-trip benchmarks: a plain loopback TCP
// connection whose far end echoes every message back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace qox_bench {

inline bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A loopback TCP connection whose far end echoes every `size` bytes back, as
// a robot answering each message would.
class PlainEcho {
 public:
  explicit PlainEcho(size_t size) : mSize(size), mBuffer(size) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    mFd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int far = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    mEcho = std::thread([far, size] {
      std::vector<char> buf(size);
      while (ReadAll(far, buf.data(), size) && WriteAll(far, buf.data(), size)) {
      }
      ::close(far);
    });
  }
  ~PlainEcho() {
    ::shutdown(mFd, SHUT_RDWR);
    mEcho.join();
    ::close(mFd);
  }
  bool RoundTrip() { return WriteAll(mFd, mBuffer.data(), mSize) && ReadAll(mFd, mBuffer.data(), mSize); }

 private:
  size_t mSize;
  std::vector<char> mBuffer;
  int mFd = -1;
  std::thread mEcho;
};

}  // namespace qox_bench
