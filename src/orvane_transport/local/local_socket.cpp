#include "orvane_transport/local/local_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <tuple>

#include <fmt/format.h>

namespace orvane_transport {

using orvane_error::Failed;
using orvane_error::Failure;

namespace {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Milliseconds left until the deadline for poll(): -1 without one, 0 once past.
int PollTimeout(std::optional<SteadyTime> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // Round up so a wait never ends just before its deadline and spins once more.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, std::numeric_limits<int>::max()));
}

// "a.b.c.d:port" or "[v6]:port"; IPv4 reached through an IPv6 socket prints as IPv4.
std::string AddressText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in.sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(in6.sin6_port));
    }
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6.sin6_port));
  }
  return "?";
}

// Waits for `events` on fd, or for the wake event. Returns 1 when fd is ready,
// 0 on timeout, -1 when woken, -2 on a poll failure (errno set).
int WaitFor(int fd, short events, const WakeEvent& wake, int timeoutMs) {
  pollfd fds[2] = {{fd, events, 0}, {wake.Fd(), POLLIN, 0}};
  for (;;) {
    if (wake.Signalled()) return -1;
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    if (n == 0) return 0;
    if (fds[1].revents != 0) return -1;
    return 1;
  }
}

void SetNoDelay(int fd) {
  // Signalling messages are small and latency-bound; do not let Nagle hold them.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    mFd = std::exchange(other.mFd, -1);
  }
  return *this;
}

void UniqueFd::Reset() {
  if (mFd >= 0) ::close(std::exchange(mFd, -1));
}

WakeEvent::WakeEvent() : mFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::Signal() {
  mSignalled.store(true);
  if (mFd) {
    const uint64_t one = 1;
    // Never read back: the counter stays non-zero, so the event stays readable.
    [[maybe_unused]] ssize_t n = ::write(mFd.Get(), &one, sizeof one);
  }
}

// ---- TcpConnection ----

TcpConnection::TcpConnection(UniqueFd fd, std::string peer) : mFd(std::move(fd)), mPeer(std::move(peer)) {
  // A read without a deadline waits in recv itself: one system call per
  // message instead of recv, poll and recv again. Every other call passes
  // MSG_DONTWAIT, and Shutdown ends a recv that waits.
  const int flags = ::fcntl(mFd.Get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(mFd.Get(), F_SETFL, flags & ~O_NONBLOCK);
}

SourceRead TcpConnection::Receive(std::span<uint8_t> buf, std::optional<SteadyTime> deadline) {
  SourceRead r;
  const int flags = deadline ? MSG_DONTWAIT : 0;
  for (;;) {
    if (mWake.Signalled()) {
      r.failure = std::string(kClosedText);
      return r;
    }
    const ssize_t n = ::recv(mFd.Get(), buf.data(), buf.size(), flags);
    if (n > 0) {
      r.count = static_cast<size_t>(n);
      return r;
    }
    if (n == 0) {
      // A shutdown here ends a waiting recv as the peer's end would.
      if (mWake.Signalled()) r.failure = std::string(kClosedText);
      return r;  // otherwise the peer's end of the connection
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      r.failure = mWake.Signalled() ? std::string(kClosedText) : fmt::format("read: {}", ErrnoText(errno));
      return r;
    }
    const int w = WaitFor(mFd.Get(), POLLIN, mWake, PollTimeout(deadline));
    if (w == 0) {
      r.failure = std::string(kTimeoutText);
      r.timedOut = true;
      return r;
    }
    if (w == -2) {
      r.failure = fmt::format("poll: {}", ErrnoText(errno));
      return r;
    }
    // Ready or woken: the loop's first check tells which.
  }
}

Failure TcpConnection::SendAll(std::span<const uint8_t> data) {
  const std::span<const uint8_t> pieces[] = {data};
  return Send(pieces, true).second;
}

std::pair<size_t, Failure> TcpConnection::SendNow(std::span<const uint8_t> data) {
  const std::span<const uint8_t> pieces[] = {data};
  return Send(pieces, false);
}

Failure TcpConnection::SendAll(std::span<const std::span<const uint8_t>> pieces) {
  return Send(pieces, true).second;
}

std::pair<size_t, Failure> TcpConnection::SendNow(std::span<const std::span<const uint8_t>> pieces) {
  return Send(pieces, false);
}

std::pair<size_t, Failure> TcpConnection::Send(std::span<const std::span<const uint8_t>> pieces, bool wait) {
  // A stream message comes in at most three pieces (before, data, after).
  constexpr size_t kMaxPieces = 8;
  iovec vec[kMaxPieces];
  size_t count = 0;
  size_t total = 0;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (count == kMaxPieces) return {0, std::string("write: too many pieces")};
    vec[count++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
    total += piece.size();
  }
  size_t sent = 0;
  iovec* next = vec;
  while (sent < total) {
    if (mWake.Signalled()) return {sent, std::string(kClosedText)};
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count - static_cast<size_t>(next - vec);
    const ssize_t n = ::sendmsg(mFd.Get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      // Step past what went out: whole pieces, then into the one it ended in.
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        if (left >= next->iov_len) {
          left -= next->iov_len;
          ++next;
        } else {
          next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
          next->iov_len -= left;
          left = 0;
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {sent, fmt::format("write: {}", ErrnoText(errno))};
    if (!wait) break;  // no room now
    // No room: the peer is not reading. Writes have no deadline; Shutdown ends the wait.
    if (WaitFor(mFd.Get(), POLLOUT, mWake, -1) == -2) return {sent, fmt::format("poll: {}", ErrnoText(errno))};
  }
  return {sent, Failure()};
}

void TcpConnection::Shutdown() {
  mWake.Signal();
  ::shutdown(mFd.Get(), SHUT_RDWR);
}

// ---- dial ----

std::pair<std::unique_ptr<TcpConnection>, orvane_error::Failure> DialTcp(const std::string& host, uint16_t port,
                                                                         std::chrono::milliseconds timeout) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // An empty host is this machine, as getaddrinfo takes a null name.
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return {nullptr, fmt::format("lookup {}: {}", host, ::gai_strerror(rc))};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  std::string failure = "no address";
  const WakeEvent never;  // the dial runs on its caller's thread; nothing cuts it short
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      failure = fmt::format("socket: {}", ErrnoText(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        const int w = WaitFor(fd.Get(), POLLOUT, never, PollTimeout(deadline));
        if (w == 0) return {nullptr, std::string(kTimeoutText)};
        socklen_t len = sizeof err;
        if (w == -2 || ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      failure = fmt::format("connect: {}", ErrnoText(err));
      if (std::chrono::steady_clock::now() >= deadline) return {nullptr, std::string(kTimeoutText)};
      continue;
    }
    SetNoDelay(fd.Get());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd.Get(), reinterpret_cast<sockaddr*>(&peer), &len);
    return {std::make_unique<TcpConnection>(std::move(fd), AddressText(peer)), std::string()};
  }
  return {nullptr, failure};
}

// ---- listen ----

std::pair<std::unique_ptr<TcpListener>, orvane_error::Failure> TcpListener::Listen(uint16_t port) {
  // One dual-stack socket takes IPv4 and IPv6; without IPv6, IPv4 alone.
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  if (fd) {
    int zero = 0;
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    in6.sin6_port = htons(port);
    addrLen = sizeof in6;
  } else {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return {nullptr, fmt::format("socket: {}", ErrnoText(errno))};
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    in.sin_port = htons(port);
    addrLen = sizeof in;
  }
  // A restarted peer can take its port again while old connections linger.
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0)
    return {nullptr, fmt::format("bind: {}", ErrnoText(errno))};
  if (::listen(fd.Get(), SOMAXCONN) != 0) return {nullptr, fmt::format("listen: {}", ErrnoText(errno))};
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
    return {nullptr, fmt::format("getsockname: {}", ErrnoText(errno))};
  const uint16_t boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                                         : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  return {std::unique_ptr<TcpListener>(new TcpListener(std::move(fd), boundPort)), std::string()};
}

std::pair<std::unique_ptr<TcpConnection>, orvane_error::Failure> TcpListener::Accept(const WakeEvent& wake) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    UniqueFd fd(::accept4(mFd.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) {
      SetNoDelay(fd.Get());
      return {std::make_unique<TcpConnection>(std::move(fd), AddressText(peer)), std::string()};
    }
    // A connection that went away before we took it is not our failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {nullptr, fmt::format("accept: {}", ErrnoText(errno))};
    const int w = WaitFor(mFd.Get(), POLLIN, wake, -1);
    if (w == -1) return {nullptr, std::string(kClosedText)};
    if (w == -2) return {nullptr, fmt::format("poll: {}", ErrnoText(errno))};
  }
}

// ---- ConnectionSource ----

SourceRead ConnectionSource::ReadRest(std::span<uint8_t> buf) {
  const SteadyTime stall = std::chrono::steady_clock::now() + mStallLimit;
  if (mDeadline && *mDeadline <= stall) return ReadBefore(buf, mDeadline, false);
  return ReadBefore(buf, stall, true);
}

SourceRead ConnectionSource::ReadBefore(std::span<uint8_t> buf, std::optional<SteadyTime> deadline, bool stallBound) {
  auto receive = [&](std::span<uint8_t> into) {
    SourceRead r = mConn.Receive(into, deadline);
    if (r.timedOut && stallBound)
      r.failure = fmt::format("read: no data for {} ms inside a message", mStallLimit.count());
    return r;
  };
  // Large reads (the bulk of a big body) go straight to their destination.
  if (mBegin == mEnd && buf.size() >= kBufferSize) return receive(buf);
  if (mBegin == mEnd) {
    SourceRead r = receive(std::span<uint8_t>(mBuffer.get(), kBufferSize));
    if (Failed(r.failure) || r.count == 0) return r;
    mBegin = 0;
    mEnd = r.count;
  }
  SourceRead r;
  r.count = std::min(buf.size(), mEnd - mBegin);
  std::memcpy(buf.data(), mBuffer.get() + mBegin, r.count);
  mBegin += r.count;
  return r;
}

// ---- ConnectionSink ----

Failure ConnectionSink::Write(std::span<const uint8_t> data) {
  if (mNoWait) {
    // Behind bytes still waiting, these wait too: order on the stream is kept.
    if (!mPending.empty()) {
      mPending.append(reinterpret_cast<const char*>(data.data()), data.size());
      return Failure();
    }
    auto [sent, failure] = mConn.SendNow(data);
    if (Failed(failure)) return failure;
    mPending.assign(reinterpret_cast<const char*>(data.data()) + sent, data.size() - sent);
    return Failure();
  }
  if (auto failure = Flush(); Failed(failure)) return failure;
  return mConn.SendAll(data);
}

Failure ConnectionSink::WriteGathered(std::span<const std::span<const uint8_t>> pieces) {
  if (mNoWait) {
    size_t sent = 0;
    if (mPending.empty()) {
      Failure failure;
      std::tie(sent, failure) = mConn.SendNow(pieces);
      if (Failed(failure)) return failure;
    }
    // What did not go out waits, in order, behind anything already waiting.
    for (const auto& piece : pieces) {
      const size_t skip = std::min(sent, piece.size());
      sent -= skip;
      mPending.append(reinterpret_cast<const char*>(piece.data()) + skip, piece.size() - skip);
    }
    return Failure();
  }
  if (auto failure = Flush(); Failed(failure)) return failure;
  return mConn.SendAll(pieces);
}

Failure ConnectionSink::Flush() {
  if (mPending.empty()) return Failure();
  auto failure = mConn.SendAll({reinterpret_cast<const uint8_t*>(mPending.data()), mPending.size()});
  std::string().swap(mPending);  // sent, or cut with the stream
  return failure;
}

}  // namespace orvane_transport
