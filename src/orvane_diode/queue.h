#pragma once
// Hand-off queues between threads: a FIFO queue, and an unbuffered hand-over
// built on it. Both can be closed, which wakes every waiter on either side,
// so no task waits on a queue its owner has given up.
//
// Unlike a Ring, nothing here is ever overwritten: a queue either takes an
// item or says it did not (closed, or full for the pushes that do not wait),
// so the pusher decides what a refusal means. Items leave oldest first.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orvane_diode/ring.h"

namespace orvane_diode {

using QueueClock = std::chrono::steady_clock;
// "Wait without limit".
inline constexpr QueueClock::duration kForever = QueueClock::duration::max();
// No bound on the count or on the bytes.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The deadline `timeout` from now; kForever (or a span the clock cannot
// reach) gives the time point that never comes.
inline QueueClock::time_point DeadlineAfter(QueueClock::duration timeout) {
  const auto now = QueueClock::now();
  if (timeout >= QueueClock::time_point::max() - now) return QueueClock::time_point::max();
  return now + timeout;
}

// A FIFO queue, bounded by a count and optionally by bytes (items weighed by
// a function given at construction). After Close, pushes are refused and pops
// drain what is left, then return none at once; Discard also drops what is left.
// Any number of threads may push and pop at once.
template <typename T>
class Queue {
 public:
  // A capacity of 0 is taken as 1.
  explicit Queue(std::size_t capacity = kUnbounded) : mCapacity(capacity == 0 ? 1 : capacity) {}
  // As above, and at most `maxBytes` held, items weighed by `weigh`.
  Queue(std::size_t capacity, std::size_t maxBytes, Weigher<T> weigh)
      : mCapacity(capacity == 0 ? 1 : capacity), mMaxBytes(maxBytes), mWeigh(std::move(weigh)) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room; false when the queue is closed (the item is dropped). An
  // item heavier than the whole byte bound goes in once the queue is empty,
  // or it would wait for ever.
  bool Push(T item) {
    const std::size_t weight = Weigh(item);
    {
      std::unique_lock lock(mMutex);
      mRoom.wait(lock, [&] { return mClosed || HasRoomLocked(weight) || mItems.empty(); });
      if (mClosed) return false;
      AppendLocked(std::move(item), weight);
    }
    mReady.notify_one();
    return true;
  }

  // Never waits; false (the item dropped) when the queue is closed or has no
  // room for it, also when it is empty and the item alone outweighs the bound.
  bool TryPush(T item) {
    const std::size_t weight = Weigh(item);
    {
      std::lock_guard lock(mMutex);
      if (mClosed || !HasRoomLocked(weight)) return false;
      AppendLocked(std::move(item), weight);
    }
    mReady.notify_one();
    return true;
  }

  // Never waits and ignores the bounds, for threads that must never block
  // (a stack's callbacks) and items that must not be lost; false only when
  // the queue is closed.
  bool PushNoWait(T item) {
    const std::size_t weight = Weigh(item);
    {
      std::lock_guard lock(mMutex);
      if (mClosed) return false;
      AppendLocked(std::move(item), weight);
    }
    mReady.notify_one();
    return true;
  }

  // The oldest item, waiting up to `timeout` for one; none when the time ran
  // out, or the queue is closed and empty.
  std::optional<T> Pop(QueueClock::duration timeout = kForever) { return PopUntil(DeadlineAfter(timeout)); }

  std::optional<T> PopUntil(QueueClock::time_point deadline) {
    std::optional<T> item;
    {
      std::unique_lock lock(mMutex);
      WaitLocked(lock, deadline);
      // Taken even when the deadline passed as it came.
      if (mItems.empty()) return std::nullopt;
      item.emplace(TakeLocked());
    }
    mRoom.notify_all();
    return item;
  }

  // The oldest item, or none at once.
  std::optional<T> TryPop() { return PopUntil(QueueClock::time_point::min()); }

  // Waits up to `timeout` until an item is queued or the queue is closed,
  // and takes nothing; true when an item is queued.
  bool Wait(QueueClock::duration timeout = kForever) {
    std::unique_lock lock(mMutex);
    WaitLocked(lock, DeadlineAfter(timeout));
    return !mItems.empty();
  }

  // Refuses pushes from now on and wakes every waiter. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mMutex);
      mClosed = true;
    }
    mReady.notify_all();
    mRoom.notify_all();
  }

  // Closes and drops what is queued: pops return none at once. The items are
  // released after the lock, so their owners' clean-up may take any lock.
  void Discard() {
    std::deque<Entry> dropped;
    {
      std::lock_guard lock(mMutex);
      mClosed = true;
      dropped.swap(mItems);
      mBytes = 0;
    }
    mReady.notify_all();
    mRoom.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mMutex);
    return mClosed;
  }

  std::size_t Size() const {
    std::lock_guard lock(mMutex);
    return mItems.size();
  }

  // Bytes queued, as the weigher counts them (0 without one).
  std::size_t Bytes() const {
    std::lock_guard lock(mMutex);
    return mBytes;
  }

  // A new byte bound for the pushes to come.
  void SetMaxBytes(std::size_t maxBytes) {
    {
      std::lock_guard lock(mMutex);
      mMaxBytes = maxBytes;
    }
    mRoom.notify_all();
  }

 private:
  std::size_t Weigh(const T& item) const { return mWeigh ? mWeigh(item) : 0; }

  bool HasRoomLocked(std::size_t weight) const {
    return mItems.size() < mCapacity && weight <= mMaxBytes && mBytes <= mMaxBytes - weight;
  }

  void AppendLocked(T item, std::size_t weight) {
    mItems.push_back(Entry{std::move(item), weight});
    mBytes += weight;
  }

  T TakeLocked() {
    Entry entry = std::move(mItems.front());
    mItems.pop_front();
    mBytes -= entry.weight;
    return std::move(entry.item);
  }

  // Until an item is queued, the queue is closed or `deadline` passed.
  void WaitLocked(std::unique_lock<std::mutex>& lock, QueueClock::time_point deadline) {
    auto ready = [this] { return mClosed || !mItems.empty(); };
    if (deadline == QueueClock::time_point::min()) return;  // a try: no wait at all
    if (deadline == QueueClock::time_point::max())
      mReady.wait(lock, ready);
    else
      mReady.wait_until(lock, deadline, ready);
  }

  struct Entry {
    T item;
    std::size_t weight;
  };

  const std::size_t mCapacity;
  mutable std::mutex mMutex;
  std::condition_variable mReady;  // an item came, or the queue closed
  std::condition_variable mRoom;   // room came, or the queue closed
  std::deque<Entry> mItems;
  std::size_t mMaxBytes = kUnbounded;
  const Weigher<T> mWeigh;
  std::size_t mBytes = 0;
  bool mClosed = false;
};

// Unbuffered hand-over: Give completes only when a Take received the item, so
// the giver learns whether anyone still wanted it. Offers are taken in the
// order they were made; an offer whose giver gave up is never taken.
template <typename T>
class Handover {
 public:
  Handover() = default;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // True when a taker received `item` within `timeout`; false on time-out or
  // close (the item is then dropped).
  bool Give(T item, QueueClock::duration timeout = kForever) {
    const auto deadline = DeadlineAfter(timeout);
    auto receipt = std::make_shared<Queue<bool>>(1);
    if (!mOffers.PushNoWait(Offer{std::move(item), receipt})) return false;
    if (receipt->PopUntil(deadline)) return true;
    // Withdraws the offer, unless a taker got there first.
    receipt->Close();
    return receipt->TryPop().has_value();
  }

  std::optional<T> Take(QueueClock::duration timeout = kForever) {
    const auto deadline = DeadlineAfter(timeout);
    while (auto offer = mOffers.PopUntil(deadline)) {
      if (mOffers.Closed()) {
        offer->receipt->Close();
        return std::nullopt;
      }
      if (offer->receipt->TryPush(true)) return std::move(offer->item);
      // Its giver gave up: the next one.
    }
    return std::nullopt;
  }

  // Refuses offers from now on and wakes every giver and taker.
  void Close() {
    mOffers.Close();
    while (auto offer = mOffers.TryPop()) offer->receipt->Close();
  }

  bool Closed() const { return mOffers.Closed(); }

 private:
  struct Offer {
    T item;
    std::shared_ptr<Queue<bool>> receipt;  // the taker's word to the giver
  };

  Queue<Offer> mOffers;
};

}  // namespace orvane_diode
