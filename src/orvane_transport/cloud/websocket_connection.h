#pragma once
// One dialled signalling websocket and the I/O thread that owns its stream;
// WebsocketTransport holds one at a time. Private to the cloud transport.
//
// Threads: the public functions are called from any thread but the I/O thread
// and post their work to it. Everything prefixed "io" and every member marked
// (I/O) runs or is touched only on the I/O thread. The outbox and the inbox
// are shared with the callers under their own mutexes.
//
// The dial is one named step per asynchronous operation, each started by the
// one before it: resolve, TCP connect, proxy tunnel (request, then answer),
// TLS handshake, websocket handshake. Each failure is reported with the name
// of the step that failed.
//
// Writing: every message, blocking or queued, joins one line (mWrites) on the
// I/O thread, written back to back, one websocket write per message and one
// write on the wire at a time. The message at the front of the line is owned
// there until its write's completion has run, whatever ends the connection
// meanwhile; Beast's own reads (pongs, the answer to the server's close) write
// between our messages, so nothing we hold can keep them waiting.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "orvane_diode/queue.h"
#include "orvane_error/failure.h"
#include "orvane_security/tls_config.h"
#include "orvane_transport/cloud/websocket_proxy.h"

namespace orvane_transport::detail {

struct DialRequest {
  std::string host;
  uint16_t port = 0;
  std::optional<orvane_security::TlsConfig> tls;  // none: plain websocket
  std::optional<ProxyTarget> proxy;
  std::chrono::milliseconds limit{0};
};

// "host:port", with an IPv6 address in brackets.
std::string HostPort(const std::string& host, uint16_t port);

class WebsocketConnection {
 public:
  using Clock = std::chrono::steady_clock;

  WebsocketConnection();
  ~WebsocketConnection();
  WebsocketConnection(const WebsocketConnection&) = delete;
  WebsocketConnection& operator=(const WebsocketConnection&) = delete;

  // Blocks until connected or failed; none (empty) on success.
  orvane_error::Failure Dial(DialRequest request);
  // Blocks until the message is on the wire; none (empty) on success.
  orvane_error::Failure Write(std::string bytes);
  // Hands the message to the outbox and returns: none when it was taken, else
  // the failure of an earlier write (or of the connection), which is final.
  // Waits only while the outbox is full.
  orvane_error::Failure Queue(std::string bytes);
  // The failure that ended writing, or none.
  orvane_error::Failure WriteFailure();
  // The next message, or the failure text that ends reading.
  std::pair<std::optional<std::string>, orvane_error::Failure> Read(std::optional<Clock::time_point> deadline);
  // Close frame (1000, no reason), then the TCP connection is closed without
  // waiting for the server's close frame. Bounded by kWebsocketCloseWait.
  void Close();
  // Drops the connection without a close frame and joins the I/O thread.
  // Idempotent; pending and later calls fail.
  void Shutdown();

 private:
  using tcp = boost::asio::ip::tcp;
  using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

  struct WriteItem {
    std::string bytes;
    // The blocking caller waiting for this write; none once it was answered
    // (or for a message of the outbox).
    std::promise<orvane_error::Failure>* done;
    bool fromOutbox;
  };

  enum class CloseStage { None, WaitWrites, WaitRead, WriteFrame };

  // Posts to the I/O thread unless the connection is shut down.
  template <typename F>
  bool post(F&& f);
  // Runs `f` on the stream of whichever kind was dialled; nothing before a dial.
  template <typename F>
  void withWs(F&& f);

  void failWrites(const std::string& text);
  // Takes what the outbox holds; with `endWith`, in the same step writing ends
  // with that text, so nothing handed over after it is taken and then dropped.
  std::deque<std::string> takeOutbox(const char* endWith);
  void releaseOutbox(std::size_t size);
  void failReads(const std::string& text);

  // ---- dial (I/O), one member per step ----
  void ioDial(DialRequest request, std::promise<orvane_error::Failure>* done);
  std::string ioMakeTlsContext(const orvane_security::TlsConfig& tls);
  // The step name of the resolve and the TCP connect: to the proxy or the server.
  std::string tcpStep() const;
  void ioOnResolve(const boost::system::error_code& ec, tcp::resolver::results_type results);
  void ioOnConnect(const boost::system::error_code& ec);
  void ioOnTunnelRequest(const boost::system::error_code& ec);
  void ioOnTunnelResponse(const boost::system::error_code& ec);
  // After the TCP connection (and the tunnel): TLS when dialled with it.
  void ioStartSslHandshake();
  void ioOnSslHandshake(const boost::system::error_code& ec);
  void ioStartHandshake();
  void ioOnHandshake(const boost::system::error_code& ec);
  // Fails the dial naming `step`; a cancellation by the dial timer reads as a time-out.
  void ioFailDial(const boost::system::error_code& ec, const std::string& step);
  void ioFinishDial(const orvane_error::Failure& failure);

  // ---- reading (I/O) ----
  void ioStartRead();
  void ioReadSome();
  void ioOnReadSome(const boost::system::error_code& ec);
  std::string ioReadErrorText(const boost::system::error_code& ec);

  // ---- writing (I/O) ----
  void ioEnqueueWrite(std::string bytes, std::promise<orvane_error::Failure>* done);
  void ioDrainOutbox();
  void ioLineUp(std::deque<std::string> taken);
  void ioNextWrite();
  void ioOnWrite(const boost::system::error_code& ec);
  std::string ioWriteErrorText(const boost::system::error_code& ec);
  // Answers every waiting writer with `text` and drops every message not on
  // the wire; the one on the wire stays in the line until its completion.
  void ioFailWrites(const std::string& text);

  // ---- closing (I/O) ----
  void ioBeginClose(std::promise<void>* done);
  void ioContinueClose();
  void ioCancelRead();
  void ioFinishClose();
  void ioCloseSocket();

  boost::asio::io_context mIoc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;
  std::thread mThread;
  std::mutex mJoinMutex;

  std::mutex mPostMutex;
  bool mStopped = false;  // guarded by mPostMutex

  // (I/O)
  tcp::resolver mResolver;
  boost::asio::steady_timer mDialTimer;
  boost::asio::steady_timer mCloseTimer;
  boost::asio::steady_timer mRecancelTimer;
  std::optional<boost::asio::ssl::context> mSsl;
  std::variant<std::monostate, PlainWs, TlsWs> mWs;
  DialRequest mRequest;
  std::promise<orvane_error::Failure>* mDialDone = nullptr;
  bool mDialFinished = false;
  bool mDialTimedOut = false;
  std::optional<boost::beast::http::request<boost::beast::http::empty_body>> mProxyRequest;
  std::optional<boost::beast::http::response_parser<boost::beast::http::empty_body>> mProxyParser;
  boost::beast::flat_buffer mProxyBuffer;
  bool mOpen = false;
  bool mIoStopped = false;
  bool mReading = false;
  boost::beast::flat_buffer mReadBuffer;
  std::deque<WriteItem> mWrites;  // the front is on the wire while mWriting
  bool mWriting = false;
  bool mIoClosing = false;
  bool mCloseFinished = false;
  CloseStage mCloseStage = CloseStage::None;
  std::promise<void>* mCloseDone = nullptr;
  std::string mCloseFrame;

  // The outbox: messages handed over by Queue, drained by the I/O thread.
  std::mutex mOutboxMutex;
  std::condition_variable mOutboxRoom;
  std::deque<std::string> mOutbox;
  std::size_t mOutboxHeld = 0;      // bytes handed over and not yet written
  std::size_t mOutboxMessages = 0;  // messages handed over and not yet written
  bool mDrainPosted = false;
  orvane_error::Failure mWriteFailure;  // set: writing has ended

  // Received messages for the reader; closed when reading has ended.
  orvane_diode::Queue<std::string> mInbox{orvane_diode::kUnbounded, orvane_diode::kUnbounded,
                                          [](const std::string& m) { return m.size(); }};
  std::mutex mReadMutex;     // the two below
  bool mReadPaused = false;  // the I/O thread stopped reading: the inbox was full
  orvane_error::Failure mReadFailure;  // set: reading has ended
};

}  // namespace orvane_transport::detail
