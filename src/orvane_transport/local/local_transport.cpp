/*
 * Opens one TCP connection, by dialling or by accepting a single peer on a background task, and
 * carries Message records over it both ways. OpenChannel or the accept task publishes the
 * connection in mConn; sends, flushes and reads copy that pointer under mMutex, then block under
 * the connection's own read or write lock instead. CloseChannel empties the shared state, wakes
 * and joins the task, then shuts the socket down so that pending I/O ends.
 */
#include "orvane_transport/local/local_transport.h"

#include <cmath>
#include <exception>

#include "orvane_diode/task.h"
#include "orvane_perf/log.h"

namespace orvane_transport {

using orvane_error::Code;
using orvane_error::WrapCustom;
using orvane_perf::Log;

namespace {

// Read timeouts beyond this many seconds (about 31 years) are taken as this,
// so the deadline arithmetic cannot overflow.
constexpr double kMaxReadTimeoutSeconds = 1e9;

Error NotConnected() { return WrapCustom(Code::NotConnected, kNotConnectedText); }

}  // namespace

LocalTransport::LocalTransport(std::string connMode, std::string reliability)
    : mConnMode(std::move(connMode)), mReliability(std::move(reliability)) {}

LocalTransport::~LocalTransport() { CloseChannel(); }

// Hands out a shared copy, so the connection outlives a CloseChannel that runs during the caller's
// I/O.
std::shared_ptr<LocalTransport::Conn> LocalTransport::CurrentConn() {
  std::lock_guard lock(mMutex);
  return mConn;
}

// A failure leaves mOpened false, so the same object may try again after, say, a refused dial.
Error LocalTransport::OpenChannel(uint16_t port, const std::string& host) {
  mIP = host;
  mPort = port;
  if (mConnMode != kConnModeListen && mConnMode != kConnModeDial) return orvane_error::IncorrectTypeError("LocalConnMode");
  if (mReliability != kReliable && mReliability != kUnreliable)
    return orvane_error::IncorrectTypeError("TransportReliability");
  mTransportMode = mReliability == kReliable ? "tcp" : "udp";
  {
    // A transport is opened once; a second open would orphan the first
    // connection and its task.
    std::lock_guard lock(mMutex);
    // mCloseRequested is never reset, so this also refuses an open after a close.
    if (mOpened || mCloseRequested) {
      return mConnMode == kConnModeListen
                 ? WrapCustom(Code::ListenFailed, fmt::format("Port {} : channel already opened", port))
                 : WrapCustom(Code::ListenFailed,
                              fmt::format("Failed to dial {}:{} : channel already opened", host, port));
    }
  }

  if (mConnMode == kConnModeListen) {
    if (mTransportMode != "tcp")
      return WrapCustom(Code::ListenFailed,
                        fmt::format("Port {} : listen {}: no stream listener", port, mTransportMode));
    auto [made, failure] = TcpListener::Listen(port);
    if (!made) return WrapCustom(Code::ListenFailed, fmt::format("Port {} : {}", port, failure));
    // Shared, because CloseChannel drops mListener while the task may still be inside Accept.
    std::shared_ptr<TcpListener> l = std::move(made);
    mPort = l->Port();
    std::lock_guard lock(mMutex);
    mListener = l;
    mOpened = true;
    // Set before the task runs, or an early WaitForPeer would conclude that no peer can come.
    mAccepting = true;
    mAcceptTask = orvane_diode::StartTask("local:accept", orvane_perf::LogLine, [this, l] { listenerAccept(l); });
    return nullptr;
  }

  Log("Connecting to {} on port {}", host, port);
  if (mTransportMode != "tcp")
    return WrapCustom(Code::ListenFailed, fmt::format("Failed to dial {}:{} : dial {}: no object stream over datagrams",
                                                      host, port, mTransportMode));
  auto [tcp, failure] = DialTcp(host, port, mDialTimeout);
  if (!tcp) return WrapCustom(Code::ListenFailed, fmt::format("Failed to dial {}:{} : {}", host, port, failure));
  auto conn = std::make_shared<Conn>(std::move(tcp), mMessageStallLimit);
  std::lock_guard lock(mMutex);
  mConn = std::move(conn);
  mOpened = true;
  mConnected.store(true);
  return nullptr;
}

void LocalTransport::listenerAccept(std::shared_ptr<TcpListener> l) {
  orvane_diode::Guard("Local transport accept task", orvane_perf::LogLine, [&] {
    Log("Connected status of {}: {}", mConnMode, mConnected.load());
    // Comes back empty on a failure and also when CloseChannel signals mAcceptWake;
    // mCloseRequested, set before the signal, tells them apart.
    auto [tcp, failure] = l->Accept(mAcceptWake);
    if (!tcp) {
      bool closing = false;
      {
        std::lock_guard lock(mMutex);
        closing = mCloseRequested;
        mAccepting = false;
      }
      mPeerChanged.notify_all();
      if (!closing) Log("{}", failure);
      return;
    }
    const std::string peer = tcp->Peer();
    bool taken = false;
    {
      std::lock_guard lock(mMutex);
      mAccepting = false;
      if (!mCloseRequested) {  // otherwise closed while the peer was being taken in
        mConn = std::make_shared<Conn>(std::move(tcp), mMessageStallLimit);
        // Decided under the lock CloseChannel takes: either it finds this connection and shuts it
        // down, or the peer is dropped here.
        mConnected.store(true);
        taken = true;
      }
    }
    mPeerChanged.notify_all();
    if (taken) Log("Connection received from {} on port {}", peer, mPort);
  });
  {
    // Repeats the update in case the guarded body stopped early; with mAccepting left true,
    // WaitForPeer could wait forever.
    std::lock_guard lock(mMutex);
    mAccepting = false;
  }
  mPeerChanged.notify_all();
}

bool LocalTransport::WaitForPeer() {
  std::unique_lock lock(mMutex);
  // mAccepting is false before OpenChannel too, so a call made too early returns false at once.
  mPeerChanged.wait(lock, [this] { return mConn != nullptr || mCloseRequested || !mAccepting; });
  return mConn != nullptr && !mCloseRequested;
}

Error LocalTransport::SendMessage(const Message& message) {
  std::shared_ptr<Conn> conn = CurrentConn();
  if (!conn || !mConnected.load()) return NotConnected();
  Error e;
  {
    std::lock_guard lock(conn->mWriteMtx);
    e = conn->mWriter.Write(message);
  }
  if (e) Log("Write error: {}", e->description());
  return e;
}

Error LocalTransport::SendMessageNow(const Message& message, bool& left) {
  left = false;
  std::shared_ptr<Conn> conn = CurrentConn();
  if (!conn || !mConnected.load()) return NotConnected();
  Error e;
  {
    std::lock_guard lock(conn->mWriteMtx);
    // The setting belongs to the shared sink, so it is set and cleared inside the write lock; left
    // on, it would reach SendMessage too.
    conn->mSink.SetNoWait(true);
    e = conn->mWriter.Write(message);
    conn->mSink.SetNoWait(false);
    left = conn->mSink.HasPending();
  }
  if (e) Log("Write error: {}", e->description());
  return e;
}

Error LocalTransport::FlushMessages() {
  std::shared_ptr<Conn> conn = CurrentConn();
  if (!conn || !mConnected.load()) return NotConnected();
  Error e;
  bool failedNow = false;  // a stream cut earlier was logged then
  {
    std::lock_guard lock(conn->mWriteMtx);
    // Asked before Flush, because a Flush that fails also leaves the writer broken.
    failedNow = !conn->mWriter.Broken();
    e = conn->mWriter.Flush();
  }
  if (e && failedNow) Log("Write error: {}", e->description());
  return e;
}

Error LocalTransport::ReadMessage(Message& message, double timeout) {
  std::shared_ptr<Conn> conn = CurrentConn();
  if (!conn || !mConnected.load()) return NotConnected();
  std::optional<SteadyTime> deadline;
  if (timeout > 0) {
    // 1.9 becomes 1 and 0.5 becomes 0, which is a deadline of now, not an unlimited wait.
    const double whole = std::trunc(std::min(timeout, kMaxReadTimeoutSeconds));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int64_t>(whole));
  }
  Error e;
  {
    std::lock_guard lock(conn->mReadMtx);
    // Set under the read lock, since a second reader would otherwise replace the deadline during
    // this read.
    conn->mSource.SetDeadline(deadline);
    e = conn->mReader.Read(message);
    conn->mSource.SetDeadline(std::nullopt);
  }
  if (e && e->code() != Code::ConnectionEnded) Log("Read error: {}", e->description());
  return e;
}

bool LocalTransport::ReadStreamEnded() {
  std::shared_ptr<Conn> conn = CurrentConn();
  // True without a connection, so a receive loop also stops after a close.
  if (!conn) return true;
  std::lock_guard lock(conn->mReadMtx);
  return conn->mReader.Broken();
}

bool LocalTransport::WriteStreamEnded() {
  std::shared_ptr<Conn> conn = CurrentConn();
  // False here, unlike ReadStreamEnded: no write has failed, and a send answers not connected.
  if (!conn) return false;
  std::lock_guard lock(conn->mWriteMtx);
  return conn->mWriter.Broken();
}

Error LocalTransport::CloseChannel() {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<TcpListener> l;
  std::thread accept;
  {
    std::lock_guard lock(mMutex);
    mCloseRequested = true;
    conn = std::move(mConn);
    l = std::move(mListener);
    accept = std::move(mAcceptTask);
  }
  mPeerChanged.notify_all();
  // Stop, wake, join: the accepting task sees mCloseRequested once woken.
  mAcceptWake.Signal();
  // Joined without mMutex, which the task needs to finish; afterwards it can no longer set
  // mConnected.
  if (accept.joinable()) accept.join();
  // Pending reads and writes on other threads end now; the descriptor closes
  // when the last of them lets go of the connection.
  if (conn) conn->mTcp->Shutdown();
  l.reset();
  // The first close of a connected channel gives null, a repeat gives NotConnected.
  if (mConnected.exchange(false)) return nullptr;
  return NotConnected();
}

}  // namespace orvane_transport
