#include "orvane_transport/cloud/websocket_transport.h"

#include <optional>
#include <utility>

#include "orvane_perf/log.h"
#include "orvane_security/tls_config.h"
#include "orvane_settings/settings.h"
#include "orvane_transport/cloud/websocket_connection.h"

namespace orvane_transport {

using orvane_error::Code;
using orvane_error::WrapCustom;
using orvane_perf::Log;

WebsocketTransport::WebsocketTransport() = default;

WebsocketTransport::~WebsocketTransport() {
  if (auto conn = connection()) conn->Shutdown();
}

std::shared_ptr<detail::WebsocketConnection> WebsocketTransport::connection() const {
  std::lock_guard lock(mMutex);
  return mConnection;
}

void WebsocketTransport::SetDialOptions(const DialOptions& options) {
  std::lock_guard lock(mMutex);
  mDialOptions = options;
}

uint16_t WebsocketTransport::Port() const {
  std::lock_guard lock(mMutex);
  return mPort;
}

std::string WebsocketTransport::Domain() const {
  std::lock_guard lock(mMutex);
  return mDomain;
}

bool WebsocketTransport::IsConnected() { return mConnected; }

Error WebsocketTransport::OpenChannel(uint16_t port, const std::string& host) {
  DialOptions options;
  {
    std::lock_guard lock(mMutex);
    mPort = port;
    mDomain = host;
    options = mDialOptions;
  }
  auto [tls, tlsErr] = orvane_security::LoadTlsConfig(host);
  if (orvane_error::IsFailure(tlsErr)) return tlsErr;

  const std::string scheme = tls ? "wss" : "ws";
  Log("connecting to {}://{}{}", scheme, detail::HostPort(host, port), kSignallingPath);

  detail::DialRequest request;
  request.host = host;
  request.port = port;
  request.tls = std::move(tls);
  request.limit = options.handshakeLimit;
  if (options.proxy) {
    request.proxy = options.proxy;
  } else {
    auto [proxy, proxyErr] = ProxyFromEnvironment(scheme, host, port);
    if (orvane_error::IsFailure(proxyErr)) {
      Log("dial error:   {}", proxyErr->description());
      return WrapCustom(Code::DialFailed, proxyErr->description());
    }
    request.proxy = std::move(proxy);
  }

  auto conn = std::make_shared<detail::WebsocketConnection>();
  const orvane_error::Failure failure = conn->Dial(std::move(request));
  if (orvane_error::Failed(failure)) {
    conn->Shutdown();
    Log("dial error:   {}", failure);
    return WrapCustom(Code::DialFailed, failure);
  }
  std::shared_ptr<detail::WebsocketConnection> old;
  {
    std::lock_guard lock(mMutex);
    old = std::exchange(mConnection, conn);
  }
  mConnected = true;
  if (old) old->Shutdown();  // replaced without a close frame
  return nullptr;
}

Error WebsocketTransport::SendMessage(const Message& message) { return SerializeAndSend(message, /*queue=*/false); }

Error WebsocketTransport::QueueMessage(const Message& message) { return SerializeAndSend(message, /*queue=*/true); }

Error WebsocketTransport::SerializeAndSend(const Message& message, bool queue) {
  const char* const step = queue ? "QueueMessage" : "SendMessage";
  try {
    if (Verbose) Log("Sending {} message", message.action());
    if (!mConnected) return WrapCustom(Code::NotConnected, "Websocket not connected");
    std::string bytes;
    if (!message.SerializeToString(&bytes))
      return WrapCustom(Code::SerializeFailed, "proto: Marshal called with a message that does not serialize");
    return queue ? QueueBytes(std::move(bytes)) : SendBytes(std::move(bytes));
  } catch (const std::exception& e) {
    Log("Recovered in {}: {}", step, e.what());
    return WrapCustom(Code::NotConnected, e.what());
  } catch (...) {
    Log("Recovered in {}: unknown fault", step);
    return WrapCustom(Code::NotConnected, "unknown fault while sending");
  }
}


Error WebsocketTransport::QueueBytes(std::string bytes) {
  auto conn = connection();
  if (!mConnected || !conn) return WrapCustom(Code::NotConnected, "Websocket not connected");
  const orvane_error::Failure failure = conn->Queue(std::move(bytes));
  if (orvane_error::Failed(failure)) return WrapCustom(Code::NotConnected, failure);
  return nullptr;
}

Error WebsocketTransport::SendBytes(std::string bytes) {
  auto conn = connection();
  if (!mConnected || !conn) return WrapCustom(Code::NotConnected, "Websocket not connected");
  const orvane_error::Failure failure = conn->Write(std::move(bytes));
  if (orvane_error::Failed(failure)) return WrapCustom(Code::NotConnected, failure);
  return nullptr;
}

Error WebsocketTransport::ReadMessage(Message& message, double timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout > 0) {
    // Cut to whole seconds: 0.5 reads only what is already waiting.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<int64_t>(timeout));
  }
  return readWithDeadline(message, deadline);
}

Error WebsocketTransport::ReadMessageFor(Message& message, std::chrono::milliseconds timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout.count() > 0) deadline = std::chrono::steady_clock::now() + timeout;
  return readWithDeadline(message, deadline);
}

Error WebsocketTransport::readWithDeadline(Message& message,
                                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto conn = connection();
  if (!mConnected || !conn) return WrapCustom(Code::NotConnected, "Websocket not connected");
  auto [bytes, failure] = conn->Read(deadline);
  if (!bytes) return WrapCustom(Code::ReadFailed, failure);
  if (!message.ParseFromString(*bytes))
    return WrapCustom(Code::ParseFailed, "proto: cannot parse invalid wire-format data");
  return nullptr;
}

Error WebsocketTransport::CloseChannel() {
  if (!mConnected.exchange(false)) return WrapCustom(Code::NotConnected, "Websocket not connected");
  try {
    std::shared_ptr<detail::WebsocketConnection> conn;
    {
      std::lock_guard lock(mMutex);
      conn = std::exchange(mConnection, nullptr);
    }
    if (conn) conn->Close();
    Log("Websocket Channel closed");
  } catch (const std::exception& e) {
    Log("Recovered in CloseChannel: {}", e.what());
  } catch (...) {
    Log("Recovered in CloseChannel: unknown fault");
  }
  return nullptr;
}

std::chrono::milliseconds ReplyWait() {
  orvane_settings::Settings settings;
  if (orvane_error::IsFailure(orvane_settings::Load(settings))) return orvane_settings::Settings{}.replyWait;
  return settings.replyWait;
}

std::pair<Message, Error> RequestReply(WebsocketTransport& transport, const Message& request) {
  Message reply;
  Error err = transport.SendMessage(request);
  if (orvane_error::IsSuccess(err)) err = transport.ReadMessageFor(reply, ReplyWait());
  if (orvane_error::IsFailure(err)) {
    transport.CloseChannel();
    return {std::move(reply), err};
  }
  if (reply.actionstate() == orvane_msgs::ActionState::Reply && reply.success() &&
      reply.action() == request.action())
    return {std::move(reply), nullptr};
  Error replyError = reply.has_error() ? std::make_shared<const orvane_error::ErrorRecord>(reply.error()) : nullptr;
  return {std::move(reply), replyError};
}

}  // namespace orvane_transport
