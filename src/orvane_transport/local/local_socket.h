#pragma once
// TCP sockets for the local-network transport: a connection whose blocking
// reads and writes another thread can cut short, a listener whose accept can be
// woken, and a dial with a time limit. Plain POSIX sockets, non-blocking, with
// every wait in poll() beside a wake event.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "orvane_error/failure.h"
#include "orvane_transport/local/object_stream.h"

namespace orvane_transport {

using SteadyTime = std::chrono::steady_clock::time_point;

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : mFd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return mFd; }
  explicit operator bool() const { return mFd >= 0; }
  void Reset();

 private:
  int mFd = -1;
};

// A level-triggered wake-up for poll(): once signalled it stays readable, so
// every later wait on it returns at once. Any thread may signal.
class WakeEvent {
 public:
  WakeEvent();
  void Signal();
  bool Signalled() const { return mSignalled.load(); }
  int Fd() const { return mFd.Get(); }
  bool Valid() const { return static_cast<bool>(mFd); }

 private:
  UniqueFd mFd;
  std::atomic<bool> mSignalled{false};
};

// One connected TCP socket. One thread may read and another write at the same
// time; Shutdown may come from any thread and cuts both short. The descriptor
// is closed when the object dies, never under a pending read or write.
class TcpConnection {
 public:
  TcpConnection(UniqueFd fd, std::string peer);

  // Waits for at least one byte until `deadline` (none: without limit).
  SourceRead Receive(std::span<uint8_t> buf, std::optional<SteadyTime> deadline);
  // Writes every byte, waiting for room as long as it takes. Returns the
  // failure's text, or none.
  orvane_error::Failure SendAll(std::span<const uint8_t> data);
  // Writes what the connection takes without waiting for room: the count
  // written, or the failure's text.
  std::pair<size_t, orvane_error::Failure> SendNow(std::span<const uint8_t> data);
  // The same two for pieces that follow each other on the stream, written
  // from where they lie in one system call.
  orvane_error::Failure SendAll(std::span<const std::span<const uint8_t>> pieces);
  std::pair<size_t, orvane_error::Failure> SendNow(std::span<const std::span<const uint8_t>> pieces);
  // Ends pending and later reads and writes; sends the peer the end of the
  // connection. Idempotent.
  void Shutdown();

  const std::string& Peer() const { return mPeer; }

 private:
  // Writes the pieces in order, waiting for room when `wait` (else stopping
  // when there is none): the count written, and the failure's text.
  std::pair<size_t, orvane_error::Failure> Send(std::span<const std::span<const uint8_t>> pieces, bool wait);

  UniqueFd mFd;
  WakeEvent mWake;
  const std::string mPeer;  // "address:port" of the other end
};

// The text of a read that reached its deadline.
inline constexpr std::string_view kTimeoutText = "i/o timeout";
// The text of a read or write on a connection that was shut down here.
inline constexpr std::string_view kClosedText = "use of closed network connection";

// Connects to host:port within `timeout`. Host is a name or an address; the
// addresses it resolves to are tried in turn within the one time limit.
std::pair<std::unique_ptr<TcpConnection>, orvane_error::Failure> DialTcp(const std::string& host, uint16_t port,
                                                                         std::chrono::milliseconds timeout);

// A TCP listener on every address of the machine.
class TcpListener {
 public:
  // Port 0 picks a free port; Port() tells which.
  static std::pair<std::unique_ptr<TcpListener>, orvane_error::Failure> Listen(uint16_t port);

  uint16_t Port() const { return mPort; }
  // Waits for one connection, or until `wake` is signalled.
  std::pair<std::unique_ptr<TcpConnection>, orvane_error::Failure> Accept(const WakeEvent& wake);

 private:
  TcpListener(UniqueFd fd, uint16_t port) : mFd(std::move(fd)), mPort(port) {}
  UniqueFd mFd;
  uint16_t mPort;
};

// The object stream's view of a connection: reads through a buffer (the
// reader takes counts byte by byte) with the read deadline of the call in
// progress. Used by the connection's one reading thread.
class ConnectionSource final : public StreamSource {
 public:
  // stallLimit: the longest wait for the next byte inside a stream message.
  ConnectionSource(TcpConnection& conn, std::chrono::milliseconds stallLimit) : mConn(conn), mStallLimit(stallLimit) {}
  SourceRead Read(std::span<uint8_t> buf) override { return ReadBefore(buf, mDeadline, false); }
  SourceRead ReadRest(std::span<uint8_t> buf) override;
  void SetDeadline(std::optional<SteadyTime> deadline) { mDeadline = deadline; }

 private:
  SourceRead ReadBefore(std::span<uint8_t> buf, std::optional<SteadyTime> deadline, bool stallBound);

  // Large enough to take a message of up to about 128 KiB in one system call
  // (copying its body out of here costs less than a second recv); most of a
  // larger body is read straight into its place.
  static constexpr size_t kBufferSize = 128 * 1024;
  TcpConnection& mConn;
  const std::chrono::milliseconds mStallLimit;
  std::optional<SteadyTime> mDeadline;
  std::unique_ptr<uint8_t[]> mBuffer = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  size_t mBegin = 0;
  size_t mEnd = 0;
};

// The object stream's writer on a connection. Normally every write waits for
// room; while NoWait is set, a write hands the connection what it takes at
// once and keeps the rest, which goes out ahead of anything written later
// (by Flush, or the next waiting write). Used under the connection's write
// lock only.
class ConnectionSink final : public StreamSink {
 public:
  explicit ConnectionSink(TcpConnection& conn) : mConn(conn) {}
  orvane_error::Failure Write(std::span<const uint8_t> data) override;
  orvane_error::Failure WriteGathered(std::span<const std::span<const uint8_t>> pieces) override;
  orvane_error::Failure Flush() override;
  void SetNoWait(bool noWait) { mNoWait = noWait; }
  bool HasPending() const { return !mPending.empty(); }

 private:
  TcpConnection& mConn;
  bool mNoWait = false;
  std::string mPending;  // bytes of written stream messages the connection has not taken yet
};

}  // namespace orvane_transport
