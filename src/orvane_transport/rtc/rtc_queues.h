#pragma once
// Hand-over points between the WebRTC modality manager and the session that
// relays its signalling: a bounded queue and an unbuffered hand-over. Both can
// be closed, which wakes every waiter, so no task outlives the manager.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane_transport {

using RtcClock = std::chrono::steady_clock;
// "Wait without limit".
inline constexpr RtcClock::duration kRtcForever = RtcClock::duration::max();

namespace detail {
template <typename Lock, typename Pred>
bool WaitFor(std::condition_variable& cv, Lock& lock, RtcClock::duration timeout, Pred pred) {
  if (timeout == kRtcForever) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_until(lock, RtcClock::now() + timeout, pred);
}
}  // namespace detail

// FIFO queue. Push waits while `capacity` items are queued; PushNoWait never
// waits (for the WebRTC stack's threads, which must never block) and may go
// beyond the capacity. After Close, pushes are dropped and pops drain what is
// left, then return none at once.
template <typename T>
class RtcQueue {
 public:
  explicit RtcQueue(std::size_t capacity) : mCapacity(capacity == 0 ? 1 : capacity) {}
  RtcQueue(const RtcQueue&) = delete;
  RtcQueue& operator=(const RtcQueue&) = delete;

  // False when the queue is closed (the item is dropped).
  bool Push(T item) {
    std::unique_lock lock(mMutex);
    mChanged.wait(lock, [this] { return mClosed || mItems.size() < mCapacity; });
    if (mClosed) return false;
    mItems.push_back(std::move(item));
    lock.unlock();
    mChanged.notify_all();
    return true;
  }

  bool PushNoWait(T item) {
    {
      std::lock_guard lock(mMutex);
      if (mClosed) return false;
      mItems.push_back(std::move(item));
    }
    mChanged.notify_all();
    return true;
  }

  std::optional<T> Pop(RtcClock::duration timeout = kRtcForever) {
    std::unique_lock lock(mMutex);
    if (!detail::WaitFor(mChanged, lock, timeout, [this] { return mClosed || !mItems.empty(); })) return std::nullopt;
    if (mItems.empty()) return std::nullopt;
    T item = std::move(mItems.front());
    mItems.pop_front();
    lock.unlock();
    mChanged.notify_all();
    return item;
  }

  std::optional<T> TryPop() { return Pop(RtcClock::duration::zero()); }

  void Close() {
    {
      std::lock_guard lock(mMutex);
      mClosed = true;
    }
    mChanged.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mMutex);
    return mClosed;
  }

  std::size_t Size() const {
    std::lock_guard lock(mMutex);
    return mItems.size();
  }

 private:
  const std::size_t mCapacity;
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<T> mItems;
  bool mClosed = false;
};

// Unbuffered hand-over: Give completes only when a Take receives the item, so
// the giver learns whether anyone still wanted it.
template <typename T>
class RtcHandover {
 public:
  RtcHandover() = default;
  RtcHandover(const RtcHandover&) = delete;
  RtcHandover& operator=(const RtcHandover&) = delete;

  // True when a taker received `item` within `timeout`; false on timeout or
  // close (the item is then dropped).
  bool Give(T item, RtcClock::duration timeout = kRtcForever) {
    std::unique_lock lock(mMutex);
    const auto deadline = timeout == kRtcForever ? RtcClock::time_point::max() : RtcClock::now() + timeout;
    auto wait = [&](auto pred) {
      if (deadline == RtcClock::time_point::max()) {
        mChanged.wait(lock, pred);
        return true;
      }
      return mChanged.wait_until(lock, deadline, pred);
    };
    // One offer at a time.
    if (!wait([this] { return mClosed || !mOffer.has_value(); }) || mClosed) return false;
    mOffer.emplace(std::move(item));
    const uint64_t mine = ++mGeneration;
    mChanged.notify_all();
    // Later offers may be posted and taken before this giver wakes, so
    // "taken" means the count of taken offers has reached this one.
    wait([&] { return mClosed || mTaken >= mine; });
    if (mTaken >= mine) return true;
    mOffer.reset();
    mChanged.notify_all();
    return false;
  }

  std::optional<T> Take(RtcClock::duration timeout = kRtcForever) {
    std::unique_lock lock(mMutex);
    if (!detail::WaitFor(mChanged, lock, timeout, [this] { return mClosed || mOffer.has_value(); }))
      return std::nullopt;
    if (mClosed || !mOffer.has_value()) return std::nullopt;
    T item = std::move(*mOffer);
    mOffer.reset();
    mTaken = mGeneration;
    lock.unlock();
    mChanged.notify_all();
    return item;
  }

  void Close() {
    {
      std::lock_guard lock(mMutex);
      mClosed = true;
    }
    mChanged.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mMutex);
    return mClosed;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::optional<T> mOffer;
  uint64_t mGeneration = 0;  // numbers the offers
  uint64_t mTaken = 0;       // number of the last offer taken
  bool mClosed = false;
};

}  // namespace orvane_transport
