#pragma once
// The layer under the websocket that takes every write at once into a buffer
// and keeps one send of all that is buffered on the way. While its owner holds
// the buffer (it has more messages lined up), nothing is sent until the buffer
// is full or released, so a run of messages leaves as few TLS records and
// sends where the websocket would make one of each per message. A writer waits
// only while more than kWriteBehindBytes wait to be sent.
//
// Threads: one. Every call and every completion runs on the stream's executor
// (the connection's I/O thread). A failed send ends writing: the failure
// callback hears of it once, and every later write and flush wait completes
// with it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace orvane_transport::detail {

inline constexpr std::size_t kWriteBehindBytes = 64 * 1024;

template <class NextLayer>
class WriteBehindStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  using ErrorCode = boost::system::error_code;

  template <class... Args>
  explicit WriteBehindStream(Args&&... args) : mNext(std::forward<Args>(args)...) {}
  WriteBehindStream(const WriteBehindStream&) = delete;
  WriteBehindStream& operator=(const WriteBehindStream&) = delete;

  next_layer_type& next_layer() { return mNext; }
  const next_layer_type& next_layer() const { return mNext; }
  executor_type get_executor() { return mNext.get_executor(); }

  // Told once, on the I/O thread, when a send fails.
  void OnFailure(std::function<void(const ErrorCode&)> onFailure) { mOnFailure = std::move(onFailure); }

  // While held, sends wait for the release or a full buffer.
  void Hold(bool held) {
    mHeld = held;
    if (!held) send();
  }

  // Nothing buffered and nothing on the way.
  bool Idle() const { return !mSending && mPending.empty(); }

  template <class MutableBuffers, class ReadHandler>
  auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
    return mNext.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBuffers, class WriteHandler>
  auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(ErrorCode, std::size_t)>(
        [this](auto&& h, const ConstBuffers& b) { take(b, std::move(h)); }, handler, buffers);
  }

  // Completes once everything written so far has been sent, or with the failure.
  template <class FlushHandler>
  auto AsyncFlushed(FlushHandler&& handler) {
    return boost::asio::async_initiate<FlushHandler, void(ErrorCode)>(
        [this](auto&& h) {
          auto done = makeCompletion<false>(std::move(h), 0);
          if (mFailure || mSent >= mTaken) return done->Post(mFailure);
          mWaiters.push_back({mTaken, std::move(done)});
        },
        handler);
  }

 private:
  // A waiting completion handler of either signature, posted to its own executor.
  struct Completion {
    virtual ~Completion() = default;
    virtual void Post(const ErrorCode& ec) = 0;
  };
  template <bool kWithSize, class Handler>
  struct CompletionOf final : Completion {
    CompletionOf(Handler h, executor_type fallback, std::size_t size)
        : mHandler(std::move(h)), mFallback(std::move(fallback)), mSize(size) {}
    void Post(const ErrorCode& ec) override {
      auto ex = boost::asio::get_associated_executor(mHandler, mFallback);
      if constexpr (kWithSize)
        boost::asio::post(ex, boost::beast::bind_front_handler(std::move(mHandler), ec, ec ? 0 : mSize));
      else
        boost::asio::post(ex, boost::beast::bind_front_handler(std::move(mHandler), ec));
    }
    Handler mHandler;
    executor_type mFallback;
    std::size_t mSize;
  };
  struct Waiter {
    std::uint64_t mUpTo;  // done once this many bytes have been sent
    std::unique_ptr<Completion> mDone;
  };

  template <bool kWithSize, class Handler>
  std::unique_ptr<Completion> makeCompletion(Handler&& h, std::size_t size) {
    return std::make_unique<CompletionOf<kWithSize, std::decay_t<Handler>>>(std::forward<Handler>(h), get_executor(),
                                                                            size);
  }

  template <class ConstBuffers, class Handler>
  void take(const ConstBuffers& buffers, Handler&& h) {
    const std::size_t size = boost::asio::buffer_size(buffers);
    auto done = makeCompletion<true>(std::forward<Handler>(h), size);
    if (mFailure) return done->Post(mFailure);
    const std::size_t before = mPending.size();
    mPending.resize(before + size);
    boost::asio::buffer_copy(boost::asio::buffer(mPending.data() + before, size), buffers);
    mTaken += size;
    if (mPending.size() <= kWriteBehindBytes)
      done->Post({});
    else
      mWaiters.push_back({mTaken, std::move(done)});
    send();
  }

  void send() {
    if (mSending || mPending.empty() || mFailure) return;
    if (mHeld && mPending.size() <= kWriteBehindBytes) return;
    mSending = true;
    mOut.swap(mPending);
    mPending.clear();
    boost::asio::async_write(mNext, boost::asio::buffer(mOut), [this](const ErrorCode& ec, std::size_t) {
      mSending = false;
      if (ec) return fail(ec);
      mSent += mOut.size();
      mOut.clear();
      while (!mWaiters.empty() && mWaiters.front().mUpTo <= mSent) {
        mWaiters.front().mDone->Post({});
        mWaiters.pop_front();
      }
      send();
    });
  }

  void fail(const ErrorCode& ec) {
    mFailure = ec;
    mPending.clear();
    mOut.clear();
    for (auto& waiter : mWaiters) waiter.mDone->Post(ec);
    mWaiters.clear();
    if (mOnFailure) mOnFailure(ec);
  }

  NextLayer mNext;
  std::string mPending;  // taken, not yet on the way
  std::string mOut;      // on the way
  bool mSending = false;
  bool mHeld = false;
  std::uint64_t mTaken = 0;  // bytes taken since the start
  std::uint64_t mSent = 0;   // bytes sent since the start
  std::deque<Waiter> mWaiters;
  ErrorCode mFailure;
  std::function<void(const ErrorCode&)> mOnFailure;
};

// The websocket's closing handshake ends with these: what is buffered leaves
// before the layers below shut down.
template <class NextLayer>
void teardown(boost::beast::role_type role, WriteBehindStream<NextLayer>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteBehindStream<NextLayer>& stream, TeardownHandler&& handler) {
  auto teardownBelow = [role, &stream,
                        h = std::forward<TeardownHandler>(handler)](const boost::system::error_code&) mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  };
  stream.AsyncFlushed(std::move(teardownBelow));
}

}  // namespace orvane_transport::detail
