#include "orvane_transport/cloud/websocket_transport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "orvane_perf/log.h"
#include "orvane_security/cloud_address.h"
#include "orvane_security/tls_config.h"
#include "orvane_settings/settings.h"

namespace orvane_transport {

using orvane_error::WrapCustom;
using orvane_perf::Log;

namespace detail {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Client frames are masked through a buffer of this size; 64 KiB keeps large
// messages to few TLS records without holding much memory per connection.
constexpr size_t kWriteBufferBytes = 64 * 1024;
// Reads take at most this much at a time, so an oversized message is noticed
// within one piece of the limit.
constexpr size_t kReadPieceBytes = 256 * 1024;
// A read buffer that grew beyond this for one large message is given back.
constexpr size_t kKeptReadBufferBytes = 1 << 20;

const char kClosedText[] = "websocket: use of closed connection";
const char kCloseSentText[] = "websocket: close sent";

struct DialRequest {
  std::string host;
  uint16_t port = 0;
  std::optional<orvane_security::TlsConfig> tls;  // none: plain websocket
  std::optional<ProxyTarget> proxy;
  std::chrono::milliseconds limit{0};
};

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string HostPort(const std::string& host, uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// One dialled websocket and the I/O thread that owns its stream. Everything
// prefixed "io" and every member marked (I/O) runs or is touched only on that
// thread; the public functions are called from other threads and never from it.
class WebsocketConnection {
 public:
  WebsocketConnection() : mWork(net::make_work_guard(mIoc)), mResolver(mIoc), mDialTimer(mIoc), mCloseTimer(mIoc) {
    mThread = std::thread([this] {
      // Handlers never throw (Beast's non-throwing forms); a stray exception
      // must still not end the process.
      for (;;) {
        try {
          mIoc.run();
          return;
        } catch (const std::exception& e) {
          Log("Websocket I/O thread recovered: {}", e.what());
        } catch (...) {
          Log("Websocket I/O thread recovered from an unknown fault");
        }
      }
    });
  }
  ~WebsocketConnection() { Shutdown(); }
  WebsocketConnection(const WebsocketConnection&) = delete;
  WebsocketConnection& operator=(const WebsocketConnection&) = delete;

  // Blocks until connected or failed; "" on success.
  std::string Dial(DialRequest request) {
    std::promise<std::string> done;
    auto result = done.get_future();
    if (!post([this, request = std::move(request), &done]() mutable { ioDial(std::move(request), &done); }))
      return kClosedText;
    return result.get();
  }

  // Blocks until the message is on the wire; "" on success.
  std::string Write(std::string bytes) {
    std::promise<std::string> done;
    auto result = done.get_future();
    if (!post([this, bytes = std::move(bytes), &done]() mutable { ioEnqueueWrite(std::move(bytes), &done); }))
      return kClosedText;
    return result.get();
  }

  // Hands the message to the outbox and returns: "" when it was taken, else
  // the failure of an earlier write (or of the connection), which is final.
  // Waits only while the outbox is full.
  std::string Queue(std::string bytes) {
    const std::size_t size = bytes.size();
    bool post = false;
    {
      std::unique_lock lock(mOutboxMutex);
      mOutboxRoom.wait(lock, [&] {
        return !mWriteFailure.empty() || mOutboxHeld == 0 ||
               (mOutboxMessages < kWebsocketOutboxMessages && mOutboxHeld + size <= kWebsocketOutboxBytes);
      });
      if (!mWriteFailure.empty()) return mWriteFailure;
      mOutbox.push_back(std::move(bytes));
      mOutboxHeld += size;
      ++mOutboxMessages;
      post = !std::exchange(mDrainPosted, true);
    }
    if (post && !this->post([this] { ioDrainOutbox(); })) {
      failWrites(kClosedText);
      return kClosedText;
    }
    return "";
  }

  // The failure that ended writing, or "".
  std::string WriteFailure() {
    std::lock_guard lock(mOutboxMutex);
    return mWriteFailure;
  }

  // The next message, or the failure text that ends reading.
  std::pair<std::optional<std::string>, std::string> Read(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mInboxMutex);
    auto ready = [this] { return !mInbox.empty() || !mReadFailure.empty(); };
    if (deadline) {
      if (!mInboxCv.wait_until(lock, *deadline, ready)) {
        // A time-out ends reading on this connection like any other read failure.
        mReadFailure = "i/o timeout";
        mInbox.clear();
        mInboxBytes = 0;
        return {std::nullopt, mReadFailure};
      }
    } else {
      mInboxCv.wait(lock, ready);
    }
    if (mInbox.empty()) return {std::nullopt, mReadFailure};
    std::string message = std::move(mInbox.front());
    mInbox.pop_front();
    mInboxBytes -= message.size();
    const bool resume = std::exchange(mReadPaused, false);
    lock.unlock();
    if (resume) post([this] { ioStartRead(); });
    return {std::move(message), ""};
  }

  // Close frame (1000, no reason), then the TCP connection is closed without
  // waiting for the server's close frame. Bounded by kWebsocketCloseWait.
  void Close() {
    std::promise<void> done;
    auto finished = done.get_future();
    if (post([this, &done] { ioBeginClose(&done); })) finished.wait();
    Shutdown();
  }

  // Drops the connection without a close frame and joins the I/O thread.
  // Idempotent; pending and later calls fail.
  void Shutdown() {
    {
      std::lock_guard lock(mPostMutex);
      if (!mStopped) {
        mStopped = true;
        net::post(mIoc, [this] {
          mIoStopped = true;
          ioCloseSocket();
          mResolver.cancel();
          mDialTimer.cancel();
          mCloseTimer.cancel();
          ioFailQueuedWrites(kClosedText, false);
          failWrites(kClosedText);
          failReads(kClosedText);
          if (mCloseDone && !mCloseFinished) ioFinishClose();
          mWork.reset();
        });
      }
    }
    std::lock_guard join(mJoinMutex);
    if (mThread.joinable()) mThread.join();
  }

 private:
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  struct WriteItem {
    std::string bytes;
    std::promise<std::string>* done;  // none: from the outbox
  };

  enum class CloseStage { None, WaitWrites, WaitRead, WriteFrame };

  // Posts to the I/O thread unless the connection is shut down. Work posted
  // before Shutdown still runs: it keeps the I/O context busy until done.
  template <typename F>
  bool post(F&& f) {
    std::lock_guard lock(mPostMutex);
    if (mStopped) return false;
    net::post(mIoc, std::forward<F>(f));
    return true;
  }

  template <typename F>
  void withWs(F&& f) {
    std::visit(
        [&](auto& ws) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) f(ws);
        },
        mWs);
  }

  // Ends writing: queued messages are dropped, and every later send answers
  // `text` (the first failure stays).
  void failWrites(const std::string& text) {
    {
      std::lock_guard lock(mOutboxMutex);
      if (mWriteFailure.empty()) mWriteFailure = text;
      mOutbox.clear();
      mOutboxHeld = 0;
      mOutboxMessages = 0;
    }
    mOutboxRoom.notify_all();
  }

  // A message of the outbox has left (or was dropped): room for the next.
  void releaseOutbox(std::size_t size) {
    {
      std::lock_guard lock(mOutboxMutex);
      if (mOutboxMessages == 0) return;  // already dropped by a failure
      mOutboxHeld -= std::min(mOutboxHeld, size);
      --mOutboxMessages;
    }
    mOutboxRoom.notify_all();
  }

  void failReads(const std::string& text) {
    {
      std::lock_guard lock(mInboxMutex);
      if (mReadFailure.empty()) mReadFailure = text;
    }
    mInboxCv.notify_all();
  }

  // ---- dial (I/O) --------------------------------------------------------

  void ioDial(DialRequest request, std::promise<std::string>* done) {
    mRequest = std::move(request);
    mDialDone = done;
    if (mRequest.tls) {
      std::string why = ioMakeTlsContext(*mRequest.tls);
      if (!why.empty()) return ioFinishDial(why);
      mWs.emplace<TlsWs>(mIoc, *mSsl);
    } else {
      mWs.emplace<PlainWs>(mIoc);
    }
    withWs([](auto& ws) {
      // The opening handshake carries no header beyond what the protocol needs.
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) { req.erase(http::field::user_agent); }));
      // Our own timer limits the handshake; reads have their own deadlines.
      ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    });
    mDialTimer.expires_after(mRequest.limit);
    mDialTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec || mDialFinished) return;
      mDialTimedOut = true;
      mResolver.cancel();
      ioCloseSocket();
    });
    const std::string& host = mRequest.proxy ? mRequest.proxy->host : mRequest.host;
    const uint16_t port = mRequest.proxy ? mRequest.proxy->port : mRequest.port;
    mStep = mRequest.proxy ? "proxyconnect tcp" : "dial tcp " + HostPort(mRequest.host, mRequest.port);
    mResolver.async_resolve(host, std::to_string(port),
                            [this](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                              if (ec) return ioFailDial(ec);
                              withWs([&](auto& ws) {
                                beast::get_lowest_layer(ws).async_connect(
                                    results, [this](const boost::system::error_code& e, const tcp::endpoint&) {
                                      if (e) return ioFailDial(e);
                                      ioAfterConnect();
                                    });
                              });
                            });
  }

  std::string ioMakeTlsContext(const orvane_security::TlsConfig& tls) {
    mSsl.emplace(ssl::context::tls_client);
    SSL_CTX* ctx = mSsl->native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return "tls: cannot require TLS 1.2";
    // Only the roots of the settings: a fresh context trusts nothing else.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(tls.caPem.data(), static_cast<int>(tls.caPem.size())), &BIO_free);
    int added = 0;
    while (bio) {
      std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                       &X509_free);
      if (!cert) break;
      if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    }
    ERR_clear_error();
    if (added == 0) return "tls: no root certificate";
    boost::system::error_code ec;
    mSsl->use_certificate_chain(net::buffer(tls.certPem), ec);
    if (!ec) mSsl->use_private_key(net::buffer(tls.keyPem), ssl::context::pem, ec);
    if (ec) return "tls: client certificate: " + ec.message();
    mSsl->set_verify_mode(ssl::verify_peer, ec);
    return ec ? "tls: " + ec.message() : "";
  }

  void ioAfterConnect() {
    withWs([](auto& ws) { beast::get_lowest_layer(ws).expires_never(); });
    if (!mRequest.proxy) return ioAfterTunnel();
    // HTTP CONNECT to the target through the proxy.
    mStep = "proxyconnect tcp";
    const std::string target = HostPort(mRequest.host, mRequest.port);
    mProxyRequest.emplace(http::verb::connect, target, 11);
    mProxyRequest->set(http::field::host, target);
    if (!mRequest.proxy->authorization.empty())
      mProxyRequest->set(http::field::proxy_authorization, mRequest.proxy->authorization);
    withWs([this](auto& ws) {
      http::async_write(beast::get_lowest_layer(ws), *mProxyRequest,
                        [this](const boost::system::error_code& ec, size_t) {
                          if (ec) return ioFailDial(ec);
                          mProxyParser.emplace();
                          mProxyParser->skip(true);  // a CONNECT answer has no body
                          withWs([this](auto& ws2) {
                            http::async_read_header(beast::get_lowest_layer(ws2), mProxyBuffer, *mProxyParser,
                                                    [this](const boost::system::error_code& e, size_t) {
                                                      if (e) return ioFailDial(e);
                                                      const auto& res = mProxyParser->get();
                                                      if (res.result_int() / 100 != 2)
                                                        return ioFinishDial(fmt::format(
                                                            "proxyconnect tcp: proxy refused the tunnel: {} {}",
                                                            res.result_int(), std::string(res.reason())));
                                                      ioAfterTunnel();
                                                    });
                          });
                        });
    });
  }

  void ioAfterTunnel() {
    if (auto* tlsWs = std::get_if<TlsWs>(&mWs)) {
      mStep = "tls handshake";
      auto& stream = tlsWs->next_layer();
      // Server names go into SNI; an address is checked against the certificate's IP entries.
      if (!IsIpLiteral(mRequest.host)) SSL_set_tlsext_host_name(stream.native_handle(), mRequest.host.c_str());
      boost::system::error_code ec;
      stream.set_verify_mode(ssl::verify_peer, ec);
      if (!ec) stream.set_verify_callback(ssl::host_name_verification(mRequest.host), ec);
      if (ec) return ioFailDial(ec);
      stream.async_handshake(ssl::stream_base::client, [this](const boost::system::error_code& e) {
        if (e) return ioFailDial(e);
        ioUpgrade();
      });
      return;
    }
    ioUpgrade();
  }

  void ioUpgrade() {
    mStep = "websocket handshake";
    withWs([this](auto& ws) {
      ws.async_handshake(HostPort(mRequest.host, mRequest.port), kSignallingPath,
                         [this](const boost::system::error_code& ec) {
                           if (ec) return ioFailDial(ec);
                           withWs([](auto& ws2) {
                             // The size limit is checked piece by piece as messages arrive.
                             ws2.read_message_max(0);
                             ws2.auto_fragment(false);
                             ws2.write_buffer_bytes(kWriteBufferBytes);
                             ws2.binary(true);
                           });
                           mOpen = true;
                           ioFinishDial("");
                           ioStartRead();
                         });
    });
  }

  void ioFailDial(const boost::system::error_code& ec) {
    if (mDialTimedOut) return ioFinishDial(fmt::format("{}: i/o timeout", mStep));
    ioFinishDial(fmt::format("{}: {}", mStep, ec.message()));
  }

  void ioFinishDial(const std::string& failure) {
    if (mDialFinished) return;
    mDialFinished = true;
    mDialTimer.cancel();
    if (!failure.empty()) ioCloseSocket();
    mDialDone->set_value(failure);
  }

  // ---- reading (I/O) -----------------------------------------------------

  void ioStartRead() {
    if (!mOpen || mReading || mIoClosing || mIoStopped) return;
    {
      std::lock_guard lock(mInboxMutex);
      if (mInbox.size() >= kWebsocketInboxMessages || mInboxBytes >= kWebsocketInboxBytes) {
        mReadPaused = true;  // the reader posts a restart once it has taken a message
        return;
      }
    }
    mReading = true;
    ioReadSome();
  }

  // A message is read in pieces so that its size is checked as it grows: a
  // frame header announcing a huge payload cannot make us reserve it.
  void ioReadSome() {
    withWs([this](auto& ws) {
      ws.async_read_some(mReadBuffer, kReadPieceBytes,
                         [this](const boost::system::error_code& ec, size_t) { ioOnReadSome(ec); });
    });
  }

  void ioOnReadSome(const boost::system::error_code& ec) {
    if (!ec && mReadBuffer.size() > kMaxWebsocketMessageBytes) {
      // Too large to hold: reading ends, and so does the connection.
      mReading = false;
      mReadBuffer = beast::flat_buffer();
      failReads("websocket: read limit exceeded");
      ioCloseSocket();
      if (mIoClosing && mCloseStage == CloseStage::WaitRead) ioContinueClose();
      return;
    }
    if (!ec && !mIoClosing && !mIoStopped) {
      bool done = true;
      withWs([&](auto& ws) { done = ws.is_message_done(); });
      if (!done) return ioReadSome();
    }
    mReading = false;
    if (ec) {
      failReads(mIoClosing || mIoStopped ? kClosedText : ioReadErrorText(ec));
    } else if (mIoClosing || mIoStopped) {
      // A message cut short by the close is dropped.
    } else {
      std::string message = beast::buffers_to_string(mReadBuffer.data());
      {
        std::lock_guard lock(mInboxMutex);
        // After a failure (a time-out) what still arrives is dropped.
        if (mReadFailure.empty()) {
          mInboxBytes += message.size();
          mInbox.push_back(std::move(message));
        }
      }
      mInboxCv.notify_all();
    }
    mReadBuffer.consume(mReadBuffer.size());
    if (mReadBuffer.capacity() > kKeptReadBufferBytes) mReadBuffer.shrink_to_fit();
    if (mIoClosing) {
      if (mCloseStage == CloseStage::WaitRead) ioContinueClose();
      return;
    }
    if (!ec) ioStartRead();
  }

  std::string ioReadErrorText(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) {
      websocket::close_reason reason;
      withWs([&](auto& ws) { reason = ws.reason(); });
      return fmt::format("websocket: close {} {}", static_cast<unsigned>(reason.code),
                         std::string(reason.reason.data(), reason.reason.size()));
    }
    if (ec == net::error::eof || ec == ssl::error::stream_truncated) return "websocket: close 1006: unexpected EOF";
    return "read: " + ec.message();
  }

  // ---- writing (I/O) -----------------------------------------------------

  void ioEnqueueWrite(std::string bytes, std::promise<std::string>* done) {
    if (!mOpen || mIoClosing || mIoStopped) {
      done->set_value(mIoClosing ? kCloseSentText : kClosedText);
      return;
    }
    if (std::string failure = WriteFailure(); !failure.empty()) {
      done->set_value(failure);
      return;
    }
    mWrites.push_back({std::move(bytes), done});
    if (!mWriting) ioNextWrite();
  }

  // Moves the outbox behind the writes already queued on this thread.
  void ioDrainOutbox() {
    std::deque<std::string> taken;
    {
      std::lock_guard lock(mOutboxMutex);
      mDrainPosted = false;
      taken.swap(mOutbox);
    }
    if (taken.empty()) return;
    if (!mOpen || mIoStopped) {
      failWrites(kClosedText);
      return;
    }
    for (auto& bytes : taken) mWrites.push_back({std::move(bytes), nullptr});
    if (!mWriting) ioNextWrite();
  }

  void ioNextWrite() {
    if (mWrites.empty()) {
      if (mCloseStage == CloseStage::WaitWrites) ioContinueClose();
      return;
    }
    mWriting = true;
    withWs([this](auto& ws) {
      ws.async_write(net::buffer(mWrites.front().bytes), [this](const boost::system::error_code& ec, size_t) {
        mWriting = false;
        WriteItem item = std::move(mWrites.front());
        mWrites.pop_front();
        const std::string failure = ec ? ioWriteErrorText(ec) : "";
        // A failed write leaves the stream failed: every later write fails too.
        if (!failure.empty()) failWrites(failure);
        if (item.done != nullptr)
          item.done->set_value(failure);
        else
          releaseOutbox(item.bytes.size());
        ioNextWrite();
      });
    });
  }

  std::string ioWriteErrorText(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) return kCloseSentText;
    if (ec == net::error::operation_aborted) {
      // Beast refuses writes on a stream whose read has failed, under the name
      // of a cancellation; the read's failure says what happened.
      std::lock_guard lock(mInboxMutex);
      if (!mReadFailure.empty()) return "write: " + mReadFailure;
    }
    return "write: " + ec.message();
  }

  // Fails the queued writes; keeps the one on the wire when asked.
  void ioFailQueuedWrites(const char* text, bool keepInFlight) {
    const size_t keep = (keepInFlight && mWriting) ? 1 : 0;
    while (mWrites.size() > keep) {
      if (mWrites.back().done != nullptr) mWrites.back().done->set_value(text);
      mWrites.pop_back();
    }
  }

  // ---- closing (I/O) -----------------------------------------------------

  void ioBeginClose(std::promise<void>* done) {
    if (!mOpen || mIoClosing || mIoStopped) {
      done->set_value();
      return;
    }
    // What was handed over before the close leaves before the close frame
    // (within kWebsocketCloseWait); nothing is taken after it.
    ioDrainOutbox();
    mIoClosing = true;
    mCloseDone = done;
    failWrites(kCloseSentText);
    mCloseTimer.expires_after(kWebsocketCloseWait);
    mCloseTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec || mCloseFinished) return;
      ioCloseSocket();
      ioFinishClose();
    });
    if (mWriting || !mWrites.empty()) {
      mCloseStage = CloseStage::WaitWrites;  // the last write's completion continues
      if (!mWriting) ioNextWrite();
      return;
    }
    ioContinueClose();
  }

  void ioContinueClose() {
    if (mCloseFinished) return;
    if (mReading) {
      // The pending read must end before the frame goes out: the stream takes
      // one read and one write at a time, and Beast may be answering a ping.
      mCloseStage = CloseStage::WaitRead;
      withWs([](auto& ws) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().cancel(ignored);
      });
      return;
    }
    mCloseStage = CloseStage::WriteFrame;
    // FIN + close opcode, masked 2-byte payload: status 1000, no reason.
    std::random_device random;
    const uint32_t mask = random();
    mCloseFrame = {char(0x88), char(0x82), char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask),
                   char(0x03 ^ char(mask >> 24)), char(char(0xE8) ^ char(mask >> 16))};
    withWs([this](auto& ws) {
      net::async_write(ws.next_layer(), net::buffer(mCloseFrame), [this](const boost::system::error_code&, size_t) {
        ioCloseSocket();
        ioFinishClose();
      });
    });
  }

  void ioFinishClose() {
    if (mCloseFinished) return;
    mCloseFinished = true;
    mCloseTimer.cancel();
    failReads(kClosedText);
    mCloseDone->set_value();
  }

  void ioCloseSocket() {
    withWs([](auto& ws) {
      boost::system::error_code ignored;
      auto& socket = beast::get_lowest_layer(ws).socket();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    });
  }

  net::io_context mIoc;
  net::executor_work_guard<net::io_context::executor_type> mWork;
  std::thread mThread;
  std::mutex mJoinMutex;

  std::mutex mPostMutex;
  bool mStopped = false;  // guarded by mPostMutex

  // (I/O)
  tcp::resolver mResolver;
  net::steady_timer mDialTimer;
  net::steady_timer mCloseTimer;
  std::optional<ssl::context> mSsl;
  std::variant<std::monostate, PlainWs, TlsWs> mWs;
  DialRequest mRequest;
  std::string mStep;
  std::promise<std::string>* mDialDone = nullptr;
  bool mDialFinished = false;
  bool mDialTimedOut = false;
  std::optional<http::request<http::empty_body>> mProxyRequest;
  std::optional<http::response_parser<http::empty_body>> mProxyParser;
  beast::flat_buffer mProxyBuffer;
  bool mOpen = false;
  bool mIoStopped = false;
  bool mReading = false;
  beast::flat_buffer mReadBuffer;
  std::deque<WriteItem> mWrites;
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
  std::string mWriteFailure;  // non-empty: writing has ended

  // Received messages for the reader; shared with the reading thread.
  std::mutex mInboxMutex;
  std::condition_variable mInboxCv;
  std::deque<std::string> mInbox;
  size_t mInboxBytes = 0;
  bool mReadPaused = false;
  std::string mReadFailure;  // non-empty: reading has ended
};

}  // namespace detail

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
      return WrapCustom(27, proxyErr->description());
    }
    request.proxy = std::move(proxy);
  }

  auto conn = std::make_shared<detail::WebsocketConnection>();
  const std::string failure = conn->Dial(std::move(request));
  if (!failure.empty()) {
    conn->Shutdown();
    Log("dial error:   {}", failure);
    return WrapCustom(27, failure);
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
    if (!mConnected) return WrapCustom(34, "Websocket not connected");
    std::string bytes;
    if (!message.SerializeToString(&bytes)) return WrapCustom(11, "proto: Marshal called with a message that does not serialize");
    return queue ? QueueBytes(std::move(bytes)) : SendBytes(std::move(bytes));
  } catch (const std::exception& e) {
    Log("Recovered in {}: {}", step, e.what());
    return WrapCustom(34, e.what());
  } catch (...) {
    Log("Recovered in {}: unknown fault", step);
    return WrapCustom(34, "unknown fault while sending");
  }
}


Error WebsocketTransport::QueueBytes(std::string bytes) {
  auto conn = connection();
  if (!mConnected || !conn) return WrapCustom(34, "Websocket not connected");
  const std::string failure = conn->Queue(std::move(bytes));
  if (!failure.empty()) return WrapCustom(34, failure);
  return nullptr;
}

Error WebsocketTransport::SendBytes(std::string bytes) {
  auto conn = connection();
  if (!mConnected || !conn) return WrapCustom(34, "Websocket not connected");
  const std::string failure = conn->Write(std::move(bytes));
  if (!failure.empty()) return WrapCustom(34, failure);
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
  if (!mConnected || !conn) return WrapCustom(34, "Websocket not connected");
  auto [bytes, failure] = conn->Read(deadline);
  if (!bytes) return WrapCustom(29, failure);
  if (!message.ParseFromString(*bytes)) return WrapCustom(12, "proto: cannot parse invalid wire-format data");
  return nullptr;
}

Error WebsocketTransport::CloseChannel() {
  if (!mConnected.exchange(false)) return WrapCustom(34, "Websocket not connected");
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
