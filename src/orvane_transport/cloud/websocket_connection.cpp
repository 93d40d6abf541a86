#include "orvane_transport/cloud/websocket_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "orvane_diode/task.h"
#include "orvane_perf/log.h"
#include "orvane_transport/cloud/websocket_transport.h"

namespace orvane_transport::detail {

using orvane_error::Fail;
using orvane_error::Failed;
using orvane_error::Failure;
using orvane_perf::Log;

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Client frames are masked through a buffer of this size; 64 KiB keeps large
// messages to few TLS records without holding much memory per connection.
constexpr size_t kWriteBufferBytes = 64 * 1024;
// Reads take at most this much at a time, so an oversized message is noticed
// within one piece of the limit.
constexpr size_t kReadPieceBytes = 256 * 1024;
// A read buffer that grew beyond this for one large message is given back.
constexpr size_t kKeptReadBufferBytes = 1 << 20;

const char kClosedText[] = "websocket: use of closed connection";
// How the I/O thread's log tells that it carried on after a stray exception.
constexpr orvane_diode::FailureWords kRecovered{" recovered: ", " recovered from an unknown fault"};
const char kCloseSentText[] = "websocket: close sent";
// How often the close cancels the pending read again until it has ended.
constexpr std::chrono::milliseconds kRecancelReadEvery{10};

// The step names of the dial's failure texts.
const char kProxyStep[] = "proxyconnect tcp";
const char kTlsStep[] = "tls handshake";
const char kUpgradeStep[] = "websocket handshake";

bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::string HostPort(const std::string& host, uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// Work posted before Shutdown still runs: it keeps the I/O context busy until done.
template <typename F>
bool WebsocketConnection::post(F&& f) {
  std::lock_guard lock(mPostMutex);
  if (mStopped) return false;
  net::post(mIoc, std::forward<F>(f));
  return true;
}

template <typename F>
void WebsocketConnection::withWs(F&& f) {
  std::visit(
      [&](auto& ws) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(ws)>, std::monostate>) f(ws);
      },
      mWs);
}

WebsocketConnection::WebsocketConnection()
    : mWork(net::make_work_guard(mIoc)), mResolver(mIoc), mDialTimer(mIoc), mCloseTimer(mIoc), mRecancelTimer(mIoc) {
  mThread = orvane_diode::StartTask("ws:io", orvane_perf::LogLine, [this] {
    // Handlers never throw (Beast's non-throwing forms); a stray exception
    // must still not end the process, nor the connection's I/O.
    while (!orvane_diode::Guard("Websocket I/O thread", orvane_perf::LogLine, [this] { mIoc.run(); }, kRecovered)) {
    }
  });
}

WebsocketConnection::~WebsocketConnection() { Shutdown(); }

Failure WebsocketConnection::Dial(DialRequest request) {
  std::promise<Failure> done;
  auto result = done.get_future();
  if (!post([this, request = std::move(request), &done]() mutable { ioDial(std::move(request), &done); }))
    return kClosedText;
  return result.get();
}

Failure WebsocketConnection::Write(std::string bytes) {
  std::promise<Failure> done;
  auto result = done.get_future();
  if (!post([this, bytes = std::move(bytes), &done]() mutable { ioEnqueueWrite(std::move(bytes), &done); }))
    return kClosedText;
  return result.get();
}

Failure WebsocketConnection::Queue(std::string bytes) {
  const std::size_t size = bytes.size();
  bool post = false;
  {
    std::unique_lock lock(mOutboxMutex);
    mOutboxRoom.wait(lock, [&] {
      return Failed(mWriteFailure) || mOutboxHeld == 0 ||
             (mOutboxMessages < kWebsocketOutboxMessages && mOutboxHeld + size <= kWebsocketOutboxBytes);
    });
    if (Failed(mWriteFailure)) return mWriteFailure;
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

Failure WebsocketConnection::WriteFailure() {
  std::lock_guard lock(mOutboxMutex);
  return mWriteFailure;
}

std::pair<std::optional<std::string>, Failure> WebsocketConnection::Read(std::optional<Clock::time_point> deadline) {
  // A failure closes the inbox: what it holds is read first.
  std::optional<std::string> message = deadline ? mInbox.PopUntil(*deadline) : mInbox.Pop();
  bool resume = false;
  {
    std::lock_guard lock(mReadMutex);
    if (!message) {
      if (!Failed(mReadFailure)) {
        // A time-out ends reading on this connection like any other read failure.
        mReadFailure = "i/o timeout";
        mInbox.Discard();
      }
      return {std::nullopt, mReadFailure};
    }
    resume = std::exchange(mReadPaused, false);
  }
  if (resume) post([this] { ioStartRead(); });
  return {std::move(message), ""};
}

void WebsocketConnection::Close() {
  std::promise<void> done;
  auto finished = done.get_future();
  if (post([this, &done] { ioBeginClose(&done); })) finished.wait();
  Shutdown();
}

void WebsocketConnection::Shutdown() {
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
        mRecancelTimer.cancel();
        failWrites(kClosedText);
        ioFailWrites(kClosedText);
        failReads(kClosedText);
        if (mCloseDone && !mCloseFinished) ioFinishClose();
        mWork.reset();
      });
    }
  }
  std::lock_guard join(mJoinMutex);
  if (mThread.joinable()) mThread.join();
}

// Ends writing: queued messages are dropped, and every later send answers
// `text` (the first failure stays).
void WebsocketConnection::failWrites(const std::string& text) {
  {
    std::lock_guard lock(mOutboxMutex);
    if (!Failed(mWriteFailure)) mWriteFailure = text;
    mOutbox.clear();
    mOutboxHeld = 0;
    mOutboxMessages = 0;
  }
  mOutboxRoom.notify_all();
}

std::deque<std::string> WebsocketConnection::takeOutbox(const char* endWith) {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mOutboxMutex);
    mDrainPosted = false;
    taken.swap(mOutbox);
    if (endWith != nullptr && !Failed(mWriteFailure)) mWriteFailure = endWith;
  }
  // Senders waiting for room learn that writing has ended.
  if (endWith != nullptr) mOutboxRoom.notify_all();
  return taken;
}

// A message of the outbox has left (or was dropped): room for the next.
void WebsocketConnection::releaseOutbox(std::size_t size) {
  {
    std::lock_guard lock(mOutboxMutex);
    if (mOutboxMessages == 0) return;  // already dropped by a failure
    mOutboxHeld -= std::min(mOutboxHeld, size);
    --mOutboxMessages;
  }
  mOutboxRoom.notify_all();
}

void WebsocketConnection::failReads(const std::string& text) {
  {
    std::lock_guard lock(mReadMutex);
    if (!Failed(mReadFailure)) mReadFailure = text;
  }
  mInbox.Close();
}

// ---- dial (I/O) ----------------------------------------------------------

void WebsocketConnection::ioDial(DialRequest request, std::promise<Failure>* done) {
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
  mResolver.async_resolve(host, std::to_string(port),
                          [this](const boost::system::error_code& ec, tcp::resolver::results_type results) {
                            ioOnResolve(ec, std::move(results));
                          });
}

std::string WebsocketConnection::ioMakeTlsContext(const orvane_security::TlsConfig& tls) {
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

std::string WebsocketConnection::tcpStep() const {
  return mRequest.proxy ? kProxyStep : "dial tcp " + HostPort(mRequest.host, mRequest.port);
}

void WebsocketConnection::ioOnResolve(const boost::system::error_code& ec, tcp::resolver::results_type results) {
  // A lookup already running is not stopped by the resolver's cancel: one that
  // ends after the dial's limit or a shutdown must not carry the dial on.
  if (ec || mDialTimedOut || mIoStopped)
    return ioFailDial(ec ? ec : net::error::operation_aborted, tcpStep());
  withWs([&](auto& ws) {
    beast::get_lowest_layer(ws).async_connect(
        results, [this](const boost::system::error_code& e, const tcp::endpoint&) { ioOnConnect(e); });
  });
}

void WebsocketConnection::ioOnConnect(const boost::system::error_code& ec) {
  if (ec) return ioFailDial(ec, tcpStep());
  withWs([](auto& ws) { beast::get_lowest_layer(ws).expires_never(); });
  if (!mRequest.proxy) return ioStartSslHandshake();
  // HTTP CONNECT to the target through the proxy.
  const std::string target = HostPort(mRequest.host, mRequest.port);
  mProxyRequest.emplace(http::verb::connect, target, 11);
  mProxyRequest->set(http::field::host, target);
  if (!mRequest.proxy->authorization.empty())
    mProxyRequest->set(http::field::proxy_authorization, mRequest.proxy->authorization);
  withWs([this](auto& ws) {
    http::async_write(beast::get_lowest_layer(ws), *mProxyRequest,
                      [this](const boost::system::error_code& e, size_t) { ioOnTunnelRequest(e); });
  });
}

void WebsocketConnection::ioOnTunnelRequest(const boost::system::error_code& ec) {
  if (ec) return ioFailDial(ec, kProxyStep);
  mProxyParser.emplace();
  mProxyParser->skip(true);  // a CONNECT answer has no body
  withWs([this](auto& ws) {
    http::async_read_header(beast::get_lowest_layer(ws), mProxyBuffer, *mProxyParser,
                            [this](const boost::system::error_code& e, size_t) { ioOnTunnelResponse(e); });
  });
}

void WebsocketConnection::ioOnTunnelResponse(const boost::system::error_code& ec) {
  if (ec) return ioFailDial(ec, kProxyStep);
  const auto& res = mProxyParser->get();
  if (res.result_int() / 100 != 2)
    return ioFinishDial(fmt::format("{}: proxy refused the tunnel: {} {}", kProxyStep, res.result_int(),
                                    std::string(res.reason())));
  ioStartSslHandshake();
}

void WebsocketConnection::ioStartSslHandshake() {
  auto* tlsWs = std::get_if<TlsWs>(&mWs);
  if (!tlsWs) return ioStartHandshake();
  auto& stream = tlsWs->next_layer();
  // Server names go into SNI; an address is checked against the certificate's IP entries.
  if (!IsIpLiteral(mRequest.host)) SSL_set_tlsext_host_name(stream.native_handle(), mRequest.host.c_str());
  boost::system::error_code ec;
  stream.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) stream.set_verify_callback(ssl::host_name_verification(mRequest.host), ec);
  if (ec) return ioFailDial(ec, kTlsStep);
  stream.async_handshake(ssl::stream_base::client, [this](const boost::system::error_code& e) { ioOnSslHandshake(e); });
}

void WebsocketConnection::ioOnSslHandshake(const boost::system::error_code& ec) {
  if (ec) return ioFailDial(ec, kTlsStep);
  ioStartHandshake();
}

void WebsocketConnection::ioStartHandshake() {
  withWs([this](auto& ws) {
    ws.async_handshake(HostPort(mRequest.host, mRequest.port), kSignallingPath,
                       [this](const boost::system::error_code& ec) { ioOnHandshake(ec); });
  });
}

void WebsocketConnection::ioOnHandshake(const boost::system::error_code& ec) {
  if (ec) return ioFailDial(ec, kUpgradeStep);
  withWs([](auto& ws) {
    // The size limit is checked piece by piece as messages arrive.
    ws.read_message_max(0);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kWriteBufferBytes);
    ws.binary(true);
  });
  mOpen = true;
  ioFinishDial("");
  ioStartRead();
}

void WebsocketConnection::ioFailDial(const boost::system::error_code& ec, const std::string& step) {
  ioFinishDial(Fail(step, mDialTimedOut ? "i/o timeout" : ec.message()));
}

void WebsocketConnection::ioFinishDial(const Failure& failure) {
  if (mDialFinished) return;
  mDialFinished = true;
  mDialTimer.cancel();
  if (Failed(failure)) ioCloseSocket();
  mDialDone->set_value(failure);
}

// ---- reading (I/O) -------------------------------------------------------

void WebsocketConnection::ioStartRead() {
  if (!mOpen || mReading || mIoClosing || mIoStopped) return;
  {
    // Under the lock the reader takes to learn of a pause after each message
    // it takes, so a pause is never set after the last message went unseen.
    std::lock_guard lock(mReadMutex);
    if (mInbox.Size() >= kWebsocketInboxMessages || mInbox.Bytes() >= kWebsocketInboxBytes) {
      mReadPaused = true;  // the reader posts a restart once it has taken a message
      return;
    }
  }
  mReading = true;
  ioReadSome();
}

// A message is read in pieces so that its size is checked as it grows: a
// frame header announcing a huge payload cannot make us reserve it.
void WebsocketConnection::ioReadSome() {
  withWs([this](auto& ws) {
    ws.async_read_some(mReadBuffer, kReadPieceBytes,
                       [this](const boost::system::error_code& ec, size_t) { ioOnReadSome(ec); });
  });
}

void WebsocketConnection::ioOnReadSome(const boost::system::error_code& ec) {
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
    // After a failure (a time-out) the inbox is closed: what still arrives is
    // dropped. The I/O thread never waits: the inbox's bound pauses reading.
    mInbox.PushNoWait(beast::buffers_to_string(mReadBuffer.data()));
  }
  mReadBuffer.consume(mReadBuffer.size());
  if (mReadBuffer.capacity() > kKeptReadBufferBytes) mReadBuffer.shrink_to_fit();
  if (mIoClosing) {
    if (mCloseStage == CloseStage::WaitRead) ioContinueClose();
    return;
  }
  if (!ec) ioStartRead();
}

std::string WebsocketConnection::ioReadErrorText(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) {
    websocket::close_reason reason;
    withWs([&](auto& ws) { reason = ws.reason(); });
    return fmt::format("websocket: close {} {}", static_cast<unsigned>(reason.code),
                       std::string(reason.reason.data(), reason.reason.size()));
  }
  if (ec == net::error::eof || ec == ssl::error::stream_truncated) return "websocket: close 1006: unexpected EOF";
  return "read: " + ec.message();
}

// ---- writing (I/O) -------------------------------------------------------

void WebsocketConnection::ioEnqueueWrite(std::string bytes, std::promise<Failure>* done) {
  if (!mOpen || mIoClosing || mIoStopped) {
    done->set_value(mIoClosing ? kCloseSentText : kClosedText);
    return;
  }
  // What was queued before this write was called is lined up ahead of it,
  // even when that queue's drain has not been posted yet.
  ioDrainOutbox();
  if (Failure failure = WriteFailure(); Failed(failure)) {
    done->set_value(failure);
    return;
  }
  mWrites.push_back({std::move(bytes), done, false});
  ioNextWrite();
}

// Moves the outbox behind the writes already lined up on this thread.
void WebsocketConnection::ioDrainOutbox() { ioLineUp(takeOutbox(nullptr)); }

void WebsocketConnection::ioLineUp(std::deque<std::string> taken) {
  if (taken.empty()) return;
  if (!mOpen || mIoStopped) {
    failWrites(kClosedText);
    return;
  }
  for (auto& bytes : taken) mWrites.push_back({std::move(bytes), nullptr, true});
  ioNextWrite();
}

void WebsocketConnection::ioNextWrite() {
  if (mWriting) return;  // its completion starts the next
  if (mWrites.empty()) {
    if (mCloseStage == CloseStage::WaitWrites) ioContinueClose();
    return;
  }
  mWriting = true;
  withWs([this](auto& ws) {
    ws.async_write(net::buffer(mWrites.front().bytes),
                   [this](const boost::system::error_code& ec, size_t) { ioOnWrite(ec); });
  });
}

void WebsocketConnection::ioOnWrite(const boost::system::error_code& ec) {
  // Only now is the stream done with the front message's bytes.
  mWriting = false;
  WriteItem item = std::move(mWrites.front());
  mWrites.pop_front();
  Failure failure;
  if (ec) {
    failure = mIoStopped ? Failure(kClosedText) : ioWriteErrorText(ec);
    // A failed write leaves the stream failed: nothing lined up behind it can
    // leave, and every later send fails the same way.
    failWrites(failure);
    ioFailWrites(failure);
  }
  if (item.fromOutbox) {
    releaseOutbox(item.bytes.size());
  } else if (item.done != nullptr) {
    item.done->set_value(failure);
  }
  ioNextWrite();
}

std::string WebsocketConnection::ioWriteErrorText(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed) return kCloseSentText;
  if (ec == net::error::operation_aborted) {
    // Beast refuses writes on a stream whose read has failed, under the name
    // of a cancellation; the read's failure says what happened.
    std::lock_guard lock(mReadMutex);
    if (Failed(mReadFailure)) return Fail("write", mReadFailure);
  }
  return "write: " + ec.message();
}

void WebsocketConnection::ioFailWrites(const std::string& text) {
  const size_t keep = mWriting ? 1 : 0;
  while (mWrites.size() > keep) {
    if (mWrites.back().done != nullptr) mWrites.back().done->set_value(text);
    mWrites.pop_back();
  }
  // The caller of the write on the wire is answered now; the bytes stay where
  // the stream reads them.
  if (keep == 1 && mWrites.front().done != nullptr) std::exchange(mWrites.front().done, nullptr)->set_value(text);
}

// ---- closing (I/O) -------------------------------------------------------

void WebsocketConnection::ioBeginClose(std::promise<void>* done) {
  if (!mOpen || mIoClosing || mIoStopped) {
    done->set_value();
    return;
  }
  // What was handed over before the close leaves before the close frame
  // (within kWebsocketCloseWait); nothing is taken after it.
  mIoClosing = true;
  mCloseDone = done;
  ioLineUp(takeOutbox(kCloseSentText));
  mCloseTimer.expires_after(kWebsocketCloseWait);
  mCloseTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || mCloseFinished) return;
    ioCloseSocket();
    ioFailWrites(kCloseSentText);
    ioFinishClose();
  });
  ioContinueClose();
}

void WebsocketConnection::ioContinueClose() {
  if (mCloseFinished) return;
  // The lined-up writes are sent before the read is cancelled (which would
  // cancel a write too) and before the close frame.
  if (mWriting || !mWrites.empty()) {
    mCloseStage = CloseStage::WaitWrites;  // the last write's completion continues
    return;
  }
  if (mReading) {
    // The pending read must end before the frame goes out: the stream takes
    // one read and one write at a time, and Beast may be answering a ping.
    mCloseStage = CloseStage::WaitRead;
    ioCancelRead();
    return;
  }
  mCloseStage = CloseStage::WriteFrame;
  // FIN + close opcode, masked 2-byte payload: status 1000, no reason.
  std::random_device random;
  const uint32_t mask = random();
  mCloseFrame = {char(0x88), char(0x82), char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask),
                 char(0x03 ^ char(mask >> 24)), char(char(0xE8) ^ char(mask >> 16))};
  // Straight to the layer below the websocket, which would wait for the
  // server's answer: the socket is closed as soon as the frame is sent.
  withWs([this](auto& ws) {
    auto& below = ws.next_layer();
    net::async_write(below, net::buffer(mCloseFrame), [this](const boost::system::error_code&, size_t) {
      ioCloseSocket();
      ioFinishClose();
    });
  });
}

// Beast may hold its read op back while a write is on the wire (to answer a
// ping) and start a new socket read after a cancel has passed: the cancel is
// repeated until the read op has ended.
void WebsocketConnection::ioCancelRead() {
  withWs([](auto& ws) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().cancel(ignored);
  });
  mRecancelTimer.expires_after(kRecancelReadEvery);
  mRecancelTimer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && mReading && mCloseStage == CloseStage::WaitRead && !mCloseFinished && !mIoStopped) ioCancelRead();
  });
}

void WebsocketConnection::ioFinishClose() {
  if (mCloseFinished) return;
  mCloseFinished = true;
  mCloseTimer.cancel();
  mRecancelTimer.cancel();
  failReads(kClosedText);
  mCloseDone->set_value();
}

void WebsocketConnection::ioCloseSocket() {
  withWs([](auto& ws) {
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
}

}  // namespace orvane_transport::detail
