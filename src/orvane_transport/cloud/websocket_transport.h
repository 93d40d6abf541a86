#pragma once
// The cloud signalling websocket: one serialized OrvaneMessage per binary
// websocket message on wss://<host>:<port>/sig (ws:// only for an accepted
// cloud-address override), with the TLS client material of the settings.
//
// Threads: every connection has one I/O thread that runs all reads and writes
// of its TLS stream, so the stream is never used from two threads at once.
// Callers on any thread post to it:
//  - any number of threads may send at once; messages leave one at a time, in
//    the order their sends reached the connection. SendMessage waits for its
//    write, QueueMessage only hands over to the outbox. The close frame goes
//    after everything handed over before the close;
//  - the I/O thread keeps one read pending all the time (so pings and the
//    server's close frame are answered even while nobody reads) and queues
//    what arrives; ReadMessage takes from that queue. One reader at a time.
// The connection lives until CloseChannel, a replacing OpenChannel or the
// transport's destruction, each of which joins the I/O thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "orvane_transport/ichannel.h"
#include "orvane_transport/cloud/websocket_proxy.h"

namespace orvane_transport {

namespace detail {
class WebsocketConnection;
}

// The largest message read; a larger one fails the read (Code::ReadFailed). Bounds the
// memory a server can make the library hold for one message.
inline constexpr size_t kMaxWebsocketMessageBytes = 64u << 20;
// The whole opening handshake: TCP connection, proxy tunnel, TLS and upgrade.
inline constexpr std::chrono::milliseconds kWebsocketHandshakeLimit{10000};
// Received messages held for the reader before the I/O thread stops reading
// (the server then waits on TCP flow control).
inline constexpr size_t kWebsocketInboxMessages = 4096;
inline constexpr size_t kWebsocketInboxBytes = kMaxWebsocketMessageBytes;
// The outbox of QueueMessage: messages handed over and not yet written. A
// sender waits while it is full; the bytes bound holds the process's memory to
// what the connection drains in a moment, the count bounds a flood of tiny
// messages (4096 candidates or requests is far beyond any session's burst).
inline constexpr size_t kWebsocketOutboxMessages = 4096;
inline constexpr size_t kWebsocketOutboxBytes = 16u << 20;
// How long CloseChannel lets the writes handed over before it (the outbox
// included) finish before it closes the connection anyway.
inline constexpr std::chrono::milliseconds kWebsocketCloseWait{2000};
// The path of the cloud's signalling endpoint.
inline constexpr char kSignallingPath[] = "/sig";

// Dial settings that tests and tools change.
struct DialOptions {
  std::chrono::milliseconds handshakeLimit = kWebsocketHandshakeLimit;
  // Set: dial through this proxy whatever the environment says.
  std::optional<ProxyTarget> proxy{};
};

class WebsocketTransport : public IChannel {
 public:
  WebsocketTransport();
  ~WebsocketTransport() override;
  WebsocketTransport(const WebsocketTransport&) = delete;
  WebsocketTransport& operator=(const WebsocketTransport&) = delete;

  // Sends the close frame (status 1000) and closes the TCP connection without
  // waiting for the server's answer. Not connected: Code::NotConnected.
  Error CloseChannel() override;
  bool IsConnected() override;
  // Dials (blocking, up to the handshake limit). Failure: Code::DialFailed with the
  // dial failure's text, or the TLS material's failure unchanged. Success
  // replaces any earlier connection, which is dropped without a close frame.
  Error OpenChannel(uint16_t port, const std::string& host) override;
  // Timeout in seconds cut to whole seconds (0.9 reads only what is already
  // waiting); 0 or less: no limit. A read failure (29) is final for this
  // connection: later reads fail the same way until OpenChannel replaces it.
  Error ReadMessage(Message& message, double timeout) override;
  // Returns once the message is written (for request/reply steps). Failure:
  // 34 (not connected, the write failed, or an earlier queued write failed),
  // 11 (serializing).
  Error SendMessage(const Message& message) override;
  // Hands the message to the connection's outbox and returns without waiting
  // for the write; messages leave in the order they were handed over, also
  // with SendMessage. A failed write is reported by the next call (34, with
  // that write's text) and every call after it. Waits only while the outbox
  // is full.
  Error QueueMessage(const Message& message);
  Error QueueBytes(std::string bytes);

  // ReadMessage with a wait given exactly; zero or less: no limit.
  Error ReadMessageFor(Message& message, std::chrono::milliseconds timeout);
  // Raw bytes as one binary message (benchmarks and tests).
  Error SendBytes(std::string bytes);

  void SetDialOptions(const DialOptions& options);
  uint16_t Port() const;
  std::string Domain() const;

  // Logs "Sending %d message" before each send when set.
  std::atomic<bool> Verbose{false};

 private:
  // SendMessage and QueueMessage: one serialization, then the blocking write
  // or the outbox.
  Error SerializeAndSend(const Message& message, bool queue);
  Error readWithDeadline(Message& message, std::optional<std::chrono::steady_clock::time_point> deadline);
  std::shared_ptr<detail::WebsocketConnection> connection() const;

  std::atomic<bool> mConnected{false};
  // Guards the fields below; never held while dialling, reading or writing.
  mutable std::mutex mMutex;
  std::shared_ptr<detail::WebsocketConnection> mConnection;
  uint16_t mPort = 0;
  std::string mDomain;
  DialOptions mDialOptions;
};

// The record the client keeps per signalling connection: key "1" is the user's
// login, a robot id the connection made for that robot.
struct WSInfo {
  std::shared_ptr<WebsocketTransport> WS;
  std::string ConnectionID;  // handed out by the cloud at login
};

// The wait for a reply on the cloud websocket: the reply_wait_ms setting
// (10 s unless a test shortens it).
std::chrono::milliseconds ReplyWait();

// Sends `request` and takes the next message read (within ReplyWait()) as the
// reply. A send or read failure closes the transport and is returned with the
// reply as far as it was filled. A reply that is not a successful answer
// (action state 1, Success, the request's action) returns the reply's own Error,
// which may be none: the caller decides what such a reply means.
std::pair<Message, Error> RequestReply(WebsocketTransport& transport, const Message& request);

}  // namespace orvane_transport
