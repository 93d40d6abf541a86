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
    : ConnMode(std::move(connMode)), Reliability(std::move(reliability)) {}

LocalTransport::~LocalTransport() { CloseChannel(); }

std::shared_ptr<LocalTransport::Conn> LocalTransport::CurrentConn() {
  std::lock_guard lock(mMutex);
  return transportConn;
}

Error LocalTransport::OpenChannel(uint16_t port, const std::string& host) {
  IP = host;
  Port = port;
  if (ConnMode != kConnModeListen && ConnMode != kConnModeDial) return orvane_error::IncorrectTypeError("LocalConnMode");
  if (Reliability != kReliable && Reliability != kUnreliable)
    return orvane_error::IncorrectTypeError("TransportReliability");
  connTransportMode = Reliability == kReliable ? "tcp" : "udp";
  {
    // A transport is opened once; a second open would orphan the first
    // connection and its task.
    std::lock_guard lock(mMutex);
    if (mOpened || closeFlag) {
      return ConnMode == kConnModeListen
                 ? WrapCustom(Code::ListenFailed, fmt::format("Port {} : channel already opened", port))
                 : WrapCustom(Code::ListenFailed,
                              fmt::format("Failed to dial {}:{} : channel already opened", host, port));
    }
  }

  if (ConnMode == kConnModeListen) {
    if (connTransportMode != "tcp")
      return WrapCustom(Code::ListenFailed,
                        fmt::format("Port {} : listen {}: no stream listener", port, connTransportMode));
    auto [made, failure] = TcpListener::Listen(port);
    if (!made) return WrapCustom(Code::ListenFailed, fmt::format("Port {} : {}", port, failure));
    std::shared_ptr<TcpListener> l = std::move(made);
    Port = l->Port();
    std::lock_guard lock(mMutex);
    listener = l;
    mOpened = true;
    mAccepting = true;
    mAcceptTask = orvane_diode::StartTask("local:accept", orvane_perf::LogLine, [this, l] { listenerAccept(l); });
    return nullptr;
  }

  Log("Connecting to {} on port {}", host, port);
  if (connTransportMode != "tcp")
    return WrapCustom(Code::ListenFailed, fmt::format("Failed to dial {}:{} : dial {}: no object stream over datagrams",
                                                      host, port, connTransportMode));
  auto [tcp, failure] = DialTcp(host, port, DialTimeout);
  if (!tcp) return WrapCustom(Code::ListenFailed, fmt::format("Failed to dial {}:{} : {}", host, port, failure));
  auto conn = std::make_shared<Conn>(std::move(tcp), MessageStallLimit);
  std::lock_guard lock(mMutex);
  transportConn = std::move(conn);
  mOpened = true;
  Connected.store(true);
  return nullptr;
}

void LocalTransport::listenerAccept(std::shared_ptr<TcpListener> l) {
  orvane_diode::Guard("Local transport accept task", orvane_perf::LogLine, [&] {
    Log("Connected status of {}: {}", ConnMode, Connected.load());
    auto [tcp, failure] = l->Accept(mAcceptWake);
    if (!tcp) {
      bool closing = false;
      {
        std::lock_guard lock(mMutex);
        closing = closeFlag;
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
      if (!closeFlag) {  // otherwise closed while the peer was being taken in
        transportConn = std::make_shared<Conn>(std::move(tcp), MessageStallLimit);
        Connected.store(true);
        taken = true;
      }
    }
    mPeerChanged.notify_all();
    if (taken) Log("Connection received from {} on port {}", peer, Port);
  });
  {
    std::lock_guard lock(mMutex);
    mAccepting = false;
  }
  mPeerChanged.notify_all();
}

bool LocalTransport::WaitForPeer() {
  std::unique_lock lock(mMutex);
  mPeerChanged.wait(lock, [this] { return transportConn != nullptr || closeFlag || !mAccepting; });
  return transportConn != nullptr && !closeFlag;
}

Error LocalTransport::SendMessage(const Message& message) {
  std::shared_ptr<Conn> conn = CurrentConn();
  if (!conn || !Connected.load()) return NotConnected();
  Error e;
  {
    std::lock_guard lock(conn->writeMtx);
    e = conn->messageEncoder.Write(message);
  }
  if (e) Log("Write error: {}", e->description());
  return e;
}

Error LocalTransport::SendMessageNow(const Message& message, bool& left) {
  left = false;
  std::shared_ptr<Conn> conn = CurrentConn();
  if (!conn || !Connected.load()) return NotConnected();
  Error e;
  {
    std::lock_guard lock(conn->writeMtx);
    conn->sink.SetNoWait(true);
    e = conn->messageEncoder.Write(message);
    conn->sink.SetNoWait(false);
    left = conn->sink.HasPending();
  }
  if (e) Log("Write error: {}", e->description());
  return e;
}

Error LocalTransport::FlushMessages() {
  std::shared_ptr<Conn> conn = CurrentConn();
  if (!conn || !Connected.load()) return NotConnected();
  Error e;
  bool failedNow = false;  // a stream cut earlier was logged then
  {
    std::lock_guard lock(conn->writeMtx);
    failedNow = !conn->messageEncoder.Broken();
    e = conn->messageEncoder.Flush();
  }
  if (e && failedNow) Log("Write error: {}", e->description());
  return e;
}

Error LocalTransport::ReadMessage(Message& message, double timeout) {
  std::shared_ptr<Conn> conn = CurrentConn();
  if (!conn || !Connected.load()) return NotConnected();
  std::optional<SteadyTime> deadline;
  if (timeout > 0) {
    const double whole = std::trunc(std::min(timeout, kMaxReadTimeoutSeconds));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int64_t>(whole));
  }
  Error e;
  {
    std::lock_guard lock(conn->readMtx);
    conn->source.SetDeadline(deadline);
    e = conn->messageDecoder.Read(message);
    conn->source.SetDeadline(std::nullopt);
  }
  if (e && e->code() != Code::ConnectionEnded) Log("Read error: {}", e->description());
  return e;
}

bool LocalTransport::ReadStreamEnded() {
  std::shared_ptr<Conn> conn = CurrentConn();
  if (!conn) return true;
  std::lock_guard lock(conn->readMtx);
  return conn->messageDecoder.Broken();
}

bool LocalTransport::WriteStreamEnded() {
  std::shared_ptr<Conn> conn = CurrentConn();
  if (!conn) return false;
  std::lock_guard lock(conn->writeMtx);
  return conn->messageEncoder.Broken();
}

Error LocalTransport::CloseChannel() {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<TcpListener> l;
  std::thread accept;
  {
    std::lock_guard lock(mMutex);
    closeFlag = true;
    conn = std::move(transportConn);
    l = std::move(listener);
    accept = std::move(mAcceptTask);
  }
  mPeerChanged.notify_all();
  // Stop, wake, join: the accepting task sees closeFlag once woken.
  mAcceptWake.Signal();
  if (accept.joinable()) accept.join();
  // Pending reads and writes on other threads end now; the descriptor closes
  // when the last of them lets go of the connection.
  if (conn) conn->tcp->Shutdown();
  l.reset();
  if (Connected.exchange(false)) return nullptr;
  return NotConnected();
}

}  // namespace orvane_transport
