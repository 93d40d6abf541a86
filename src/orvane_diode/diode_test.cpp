/*
 * Drives the message rings through writes, reads and Close, then compares item numbers, loss
 * counts or held bytes with exact expectations. Items carry their number in framecount (timestamp
 * in the data ring) and, where it matters, their writer in part, so expected contents are plain
 * lists of integers. Losses are counted as writes happen but alerted by a later read, so alert
 * totals are complete only once the ring is drained. The threaded tests are arranged so that their
 * result is the same whether a reader blocks before or after the write or close it waits for.
 */
#include "orvane_diode/diode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace orvane_diode {
namespace {

using Msg = qox::message::OrvaneMessage;

std::shared_ptr<Msg> Numbered(int64_t n, uint32_t writer = 0) {
  auto m = std::make_shared<Msg>();
  m->set_framecount(n);
  m->set_part(writer);
  return m;
}

TEST(MessageDiode, ElevenWritesIntoTenLoseOnlyTheFirst) {
  uint64_t alerted = 0;
  auto ring = NewMessageDiode(10, [&](uint64_t lost) { alerted += lost; });
  // The eleventh Set finds all ten slots unread and overwrites item 1. The alert comes with the
  // first TryNext below, on this same thread, so a plain integer can hold the count.
  for (int64_t i = 1; i <= 11; ++i) ring->Set(Numbered(i));

  std::vector<int64_t> got;
  while (auto item = ring->TryNext()) got.push_back((*item)->framecount());

  std::vector<int64_t> want{2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(got, want);
  EXPECT_EQ(alerted, 1u);
}

TEST(MessageDiode, TryNextOnEmptyGivesNone) {
  auto ring = NewMessageDiode(10);
  EXPECT_FALSE(ring->TryNext().has_value());
  ring->Set(Numbered(1));
  EXPECT_TRUE(ring->TryNext().has_value());
  EXPECT_FALSE(ring->TryNext().has_value());

  auto data = NewDataMessageDiode(10, nullptr, kOneToOne);
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(data->TryNext().has_value());
}

TEST(MessageDiode, NextIsWokenBySet) {
  auto ring = NewMessageDiode(10);
  // std::launch::async forces a second thread; a deferred call would run Next inside get, after
  // Set, and never have to wait.
  auto reader = std::async(std::launch::async, [&] { return ring->Next(); });
  // Give the reader time to block; the result holds either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ring->Set(Numbered(42));
  auto item = reader.get();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ((*item)->framecount(), 42);
}

TEST(MessageDiode, NextUntilTakesAnItemAsItComesAndGivesUpAtItsDeadline) {
  auto ring = NewMessageDiode(10);
  // So far off that the deadline plays no part in the two waits that use it: the first ends by
  // Set, the second by Close.
  const auto far = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  auto reader = std::async(std::launch::async, [&] { return ring->NextUntil(far); });
  ring->Set(Numbered(7));
  auto item = reader.get();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ((*item)->framecount(), 7);

  // Past deadline on an empty ring: none at once; an item waiting is still taken.
  EXPECT_FALSE(ring->NextUntil(std::chrono::steady_clock::now()).has_value());
  ring->Set(Numbered(8));
  EXPECT_EQ((*ring->NextUntil(std::chrono::steady_clock::now()))->framecount(), 8);

  auto closing = std::async(std::launch::async, [&] { return ring->NextUntil(far); });
  ring->Close();
  EXPECT_FALSE(closing.get().has_value());
}

// Items of data sizes in KiB against a bound of `bound` KiB; what is left, in order.
TEST(MessageDiode, ABytesBoundDropsTheOldestButKeepsTheNewest) {
  struct Case {
    std::vector<int> sizes;
    size_t boundKiB;
    std::vector<int64_t> left;  // item numbers, from 1
    size_t reported;            // drops the bound made, over all sets
  };
  // In the second case 30 + 30 fits, but a third 30 makes 90 > 64, so item 1 goes and 60 remain.
  // In the last, 30 + 50 = 80 drops to 70, then 60, which costs two items.
  const std::vector<Case> cases = {
      {{1, 1, 1}, 64, {1, 2, 3}, 0},
      {{30, 30, 30}, 64, {2, 3}, 1},
      {{30, 30, 100}, 64, {3}, 2},       // larger than the bound alone: kept
      {{10, 10, 10, 50}, 64, {3, 4}, 2},
  };
  for (const Case& c : cases) {
    // Ten slots exceed the longest case, so the byte bound alone causes drops here.
    auto ring = NewBoundedMessageDiode(10, c.boundKiB << 10);
    size_t reported = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      auto m = Numbered(static_cast<int64_t>(i + 1));
      m->set_data(std::string(static_cast<size_t>(c.sizes[i]) << 10, 'd'));
      reported += ring->Set(m);
    }
    // A lone newest item may exceed the bound, so the limit is the larger of the two; the extra
    // 256 bytes allow for weight beyond the payload.
    EXPECT_LE(ring->HeldBytes(), std::max<size_t>(c.boundKiB << 10, (static_cast<size_t>(c.sizes.back()) << 10) + 256));
    std::vector<int64_t> left;
    while (auto item = ring->TryNext()) left.push_back((*item)->framecount());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(reported, c.reported);
    // Evicted and read items must both have given back their weight, or later writes would drop
    // items needlessly.
    EXPECT_EQ(ring->HeldBytes(), 0u);
  }
}

TEST(MessageDiode, CloseWakesEveryWaitingReaderAndStopsWrites) {
  auto ring = NewMessageDiode(10);
  std::vector<std::future<std::optional<MessageDiode::Item>>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(std::async(std::launch::async, [&] { return ring->Next(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ring->Close();
  // Waking just one reader would leave the others blocked and hang this loop. A reader that
  // arrives after Close finds the ring closed and does not wait.
  for (auto& r : readers) EXPECT_FALSE(r.get().has_value());

  ring->Set(Numbered(1));
  EXPECT_FALSE(ring->TryNext().has_value());
  EXPECT_FALSE(ring->Next().has_value());  // returns at once once closed
}

TEST(MessageDiode, ClosedRingStillDrains) {
  auto ring = NewMessageDiode(10);
  ring->Set(Numbered(1));
  ring->Set(Numbered(2));
  ring->Close();
  EXPECT_EQ((*ring->Next())->framecount(), 1);
  EXPECT_EQ((*ring->TryNext())->framecount(), 2);
  EXPECT_FALSE(ring->Next().has_value());
}

TEST(MessageDiode, DropAlertRunsOutsideTheLock) {
  // The alert writes into the ring it came from: that deadlocks if it runs locked.
  std::shared_ptr<MessageDiode> ring;
  // Captured by reference because the ring does not exist yet when the lambda is made; a copy
  // would hold a null pointer.
  ring = NewMessageDiode(2, [&](uint64_t lost) { ring->Set(Numbered(-static_cast<int64_t>(lost))); });
  for (int64_t i = 1; i <= 5; ++i) ring->Set(Numbered(i));
  std::vector<int64_t> got;
  while (auto item = ring->TryNext()) got.push_back((*item)->framecount());
  // Five writes into two slots leave 4 and 5 with three lost. The first TryNext takes 4, then
  // alerts with 3, and the alert's -3 goes into the freed slot behind 5.
  EXPECT_EQ(got, (std::vector<int64_t>{4, 5, -3}));
}

TEST(MessageDiode, CapacityBelowOneKeepsTheLatestItem) {
  auto ring = NewMessageDiode(0);
  ring->Set(Numbered(1));
  ring->Set(Numbered(2));
  EXPECT_EQ((*ring->TryNext())->framecount(), 2);
  EXPECT_FALSE(ring->TryNext().has_value());
}

TEST(DataMessageDiode, KindSelectsTheRing) {
  struct Case {
    int kind;
    bool made;
  };
  // Kinds other than 0 and 1 must give a null pointer, not a default ring.
  for (auto c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{-1, false}, Case{99, false}}) {
    auto ring = NewDataMessageDiode(10, nullptr, c.kind);
    EXPECT_EQ(ring != nullptr, c.made) << "kind " << c.kind;
    if (ring) {
      EXPECT_EQ(ring->Kind(), c.kind);
    }
  }
}

TEST(DataMessageDiode, KeepsOrderAndDropsOldest) {
  // Without an alert to call, overwriting goes on just the same: writes 4 and 5 displace 1 and 2.
  auto ring = NewDataMessageDiode(3, nullptr, kManyToOne);
  for (int i = 1; i <= 5; ++i) {
    auto m = std::make_shared<qox::structs::DataMessage>();
    m->set_timestamp(i);
    ring->Set(m);
  }
  std::vector<int64_t> got;
  while (auto item = ring->TryNext()) got.push_back((*item)->timestamp());
  EXPECT_EQ(got, (std::vector<int64_t>{3, 4, 5}));
}

// Several writers and readers at once: nothing comes twice, each reader sees each
// writer's items in the order written, and every item is either delivered or
// reported lost.
TEST(MessageDiode, ManyWritersManyReaders) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int64_t kPerWriter = 20000;
  std::atomic<uint64_t> alerted{0};
  // Atomic because alerts run on whichever reader notices a loss, possibly several at once.
  auto ring = NewMessageDiode(10, [&](uint64_t lost) { alerted += lost; });

  // One list per reader, all created before the threads start, so each reader appends to its own
  // without a lock.
  std::vector<std::vector<std::pair<uint32_t, int64_t>>> seen(kReaders);
  std::atomic<bool> closed{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      auto& mine = seen[r];
      if (r % 2 == 0) {  // waiting readers
        while (auto item = ring->Next()) mine.emplace_back((*item)->part(), (*item)->framecount());
        return;
      }
      for (;;) {  // polling readers
        // Loaded before the read on purpose. If it were checked after an empty read, an item could
        // arrive and the flag be raised in between, and this reader would leave with that item
        // still queued.
        bool last = closed.load();
        if (auto item = ring->TryNext()) {
          mine.emplace_back((*item)->part(), (*item)->framecount());
        } else if (last) {
          return;  // closed before this empty read, so nothing more can come
        } else {
          std::this_thread::yield();
        }
      }
    });
  }

  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t i = 0; i < kPerWriter; ++i) ring->Set(Numbered(i, w));
    });
  }
  // Writers must finish before Close, since a Set on a closed ring discards its item without
  // counting it as lost and the total below would fall short.
  for (auto& t : writers) t.join();
  ring->Close();
  closed = true;
  for (auto& t : readers) t.join();

  std::set<std::pair<uint32_t, int64_t>> all;
  uint64_t delivered = 0;
  for (const auto& mine : seen) {
    // Numbers start at 0, so -1 accepts the first one. Overwritten items leave gaps, so numbers
    // need only rise, not follow on.
    std::vector<int64_t> last(kWriters, -1);
    for (auto [w, n] : mine) {
      ASSERT_LT(w, static_cast<uint32_t>(kWriters));
      EXPECT_GT(n, last[w]) << "writer " << w << " out of order";
      last[w] = n;
      // The set spans all readers, so it also catches one item handed to two of them.
      EXPECT_TRUE(all.emplace(w, n).second) << "item " << w << "/" << n << " returned twice";
      ++delivered;
    }
  }
  // An overwrite leaves a newer item behind, and taking that item reports the loss, so a drained
  // ring has no unreported losses: both counts add up to 4 * 20000 = 80000.
  EXPECT_EQ(delivered + alerted.load(), static_cast<uint64_t>(kWriters * kPerWriter));
  EXPECT_GT(delivered, 0u);
}

}  // namespace
}  // namespace orvane_diode
