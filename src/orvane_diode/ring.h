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

template <typename T>
class Ring {
 public:
  // A capacity of 0 is taken as 1: a ring must hold at least the latest item.
  explicit Ring(std::size_t capacity, DropAlert dropAlert = nullptr)
      : mSlots(capacity == 0 ? 1 : capacity), mDropAlert(std::move(dropAlert)) {}

  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  std::size_t Capacity() const { return mSlots.size(); }

  void Set(T item) {
    T evicted{};  // released after the lock, so a heavy item never lengthens it
    bool wake = false;
    {
      std::lock_guard lock(mMutex);
      if (mClosed) return;
      if (mCount == mSlots.size()) {
        evicted = std::exchange(mSlots[mHead], std::move(item));
        mHead = Advance(mHead);
        ++mLost;
      } else {
        std::size_t tail = mHead + mCount;
        if (tail >= mSlots.size()) tail -= mSlots.size();
        mSlots[tail] = std::move(item);
        ++mCount;
      }
      wake = mWaiting > 0;
    }
    if (wake) mReady.notify_one();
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
  std::size_t mHead = 0;   // oldest unread item
  std::size_t mCount = 0;  // unread items
  uint64_t mLost = 0;      // overwritten since a reader last took an item
  std::size_t mWaiting = 0;
  bool mClosed = false;
  const DropAlert mDropAlert;
};

}  // namespace orvane_diode
