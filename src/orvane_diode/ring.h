#pragma once
// A fixed-size drop-oldest ring with a waiting reader.
//
// Writers never wait for readers: when every slot holds an unread item, Set
// overwrites the oldest one. Items come out oldest first and each at most once.
// Any number of threads may call Set, TryNext, Next and Close at once; one short
// mutex section per call keeps the order and the no-duplicate rule simple to
// reason about, and stays far below the cost of a sample's own handling.
//
// After Close, Set does nothing and readers still drain what the ring holds;
// once it is empty, Next returns at once with no item instead of waiting.
//
// A ring may also bound the bytes it holds (items weighed by a function given
// at construction): a Set that would pass the bound drops the oldest items
// first, but always keeps the newest one, however large.
//
// A ring is not a hand-off queue (queue.h): it serves a reader, such as a
// host polling for samples at its own pace, that wants the newest items and
// must never hold up the writer, so it loses the oldest ones instead of
// refusing a write or making the writer wait.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvane_diode {

// Called with the number of items lost to the writer, on the reading thread
// that noticed the loss, never while the ring's lock is held.
using DropAlert = std::function<void(uint64_t lost)>;

// What the ring may take for an item's weight when it bounds bytes.
template <typename T>
using Weigher = std::function<std::size_t(const T&)>;

template <typename T>
class Ring {
 public:
  // A capacity of 0 is taken as 1: a ring must hold at least the latest item.
  explicit Ring(std::size_t capacity, DropAlert dropAlert = nullptr)
      : mSlots(capacity == 0 ? 1 : capacity), mDropAlert(std::move(dropAlert)) {}
  // As above, and at most `maxBytes` held, items weighed by `weigh`.
  Ring(std::size_t capacity, DropAlert dropAlert, std::size_t maxBytes, Weigher<T> weigh)
      : mSlots(capacity == 0 ? 1 : capacity),
        mWeights(mSlots.size()),
        mMaxBytes(maxBytes),
        mWeigh(std::move(weigh)),
        mDropAlert(std::move(dropAlert)) {}

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t Capacity() const { return mSlots.size(); }

  // Returns how many unread items the byte bound dropped to make room (items
  // lost only to the slot count are not counted).
  std::size_t Set(T item) {
    const std::size_t weight = mWeigh ? mWeigh(item) : 0;
    std::vector<T> evicted;  // released after the lock, so a heavy item never lengthens it
    std::size_t droppedForBytes = 0;
    bool wake = false;
    {
      std::lock_guard lock(mMutex);
      if (mClosed) return 0;
      if (mWeigh) {
        while (mCount > 0 && mBytes + weight > mMaxBytes) {
          evicted.push_back(TakeLocked());
          ++mLost;
          ++droppedForBytes;
        }
      }
      std::size_t slot;
      if (mCount == mSlots.size()) {
        slot = mHead;
        evicted.push_back(std::exchange(mSlots[mHead], T{}));
        if (mWeigh) mBytes -= mWeights[mHead];
        mHead = Advance(mHead);
        ++mLost;
      } else {
        slot = mHead + mCount;
        if (slot >= mSlots.size()) slot -= mSlots.size();
        ++mCount;
      }
      mSlots[slot] = std::move(item);
      if (mWeigh) {
        mWeights[slot] = weight;
        mBytes += weight;
      }
      wake = mWaiting > 0;
    }
    if (wake) mReady.notify_one();
    return droppedForBytes;
  }

  // The oldest unread item, or none at once when there is none.
  std::optional<T> TryNext() {
    std::optional<T> item;
    uint64_t lost = 0;
    {
      std::lock_guard lock(mMutex);
      if (mCount > 0) {
        item.emplace(TakeLocked());
        lost = std::exchange(mLost, 0);
      }
    }
    Alert(lost);
    return item;
  }

  // The oldest unread item, waiting as long as it takes for one; none only
  // when the ring is closed and empty.
  std::optional<T> Next() {
    std::optional<T> item;
    uint64_t lost = 0;
    {
      std::unique_lock lock(mMutex);
      ++mWaiting;
      mReady.wait(lock, [this] { return mCount > 0 || mClosed; });
      --mWaiting;
      if (mCount > 0) {
        item.emplace(TakeLocked());
        lost = std::exchange(mLost, 0);
      }
    }
    Alert(lost);
    return item;
  }

  // The oldest unread item, waiting for one until `deadline`; none when the
  // deadline passed first, or the ring is closed and empty.
  std::optional<T> NextUntil(std::chrono::steady_clock::time_point deadline) {
    std::optional<T> item;
    uint64_t lost = 0;
    {
      std::unique_lock lock(mMutex);
      ++mWaiting;
      mReady.wait_until(lock, deadline, [this] { return mCount > 0 || mClosed; });
      --mWaiting;
      if (mCount > 0) {
        item.emplace(TakeLocked());
        lost = std::exchange(mLost, 0);
      }
    }
    Alert(lost);
    return item;
  }

  // Waits as long as it takes for an unread item without taking it (a reader
  // that must take it under a lock of its own); false only when the ring is
  // closed and empty.
  bool WaitForItem() {
    std::unique_lock lock(mMutex);
    ++mWaiting;
    mReady.wait(lock, [this] { return mCount > 0 || mClosed; });
    --mWaiting;
    return mCount > 0;
  }

  bool Empty() const {
    std::lock_guard lock(mMutex);
    return mCount == 0;
  }

  // Bytes held, as the weigher counts them (0 for a ring without one).
  std::size_t HeldBytes() const {
    std::lock_guard lock(mMutex);
    return mBytes;
  }

  // Stops writes and wakes every waiting reader. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mMutex);
      mClosed = true;
    }
    mReady.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mMutex);
    return mClosed;
  }

 private:
  std::size_t Advance(std::size_t i) const { return i + 1 == mSlots.size() ? 0 : i + 1; }

  T TakeLocked() {
    T item = std::move(mSlots[mHead]);
    mSlots[mHead] = T{};  // drop the slot's hold on a moved-from item
    if (mWeigh) mBytes -= mWeights[mHead];
    mHead = Advance(mHead);
    --mCount;
    return item;
  }

  void Alert(uint64_t lost) {
    if (lost > 0 && mDropAlert) mDropAlert(lost);
  }

  mutable std::mutex mMutex;
  std::condition_variable mReady;
  std::vector<T> mSlots;
  std::vector<std::size_t> mWeights;  // per slot, when the ring bounds bytes
  const std::size_t mMaxBytes = 0;
  const Weigher<T> mWeigh;
  std::size_t mBytes = 0;  // held by unread items
  std::size_t mHead = 0;   // oldest unread item
  std::size_t mCount = 0;  // unread items
  uint64_t mLost = 0;      // overwritten since a reader last took an item
  std::size_t mWaiting = 0;
  bool mClosed = false;
  const DropAlert mDropAlert;
};

}  // namespace orvane_diode
