/*
 * Checks when queues and hand-overs wait, refuse or wake, with std::async supplying the other side
 * of each blocking call. Short sleeps only make it likely that the other thread is already
 * waiting; the expected results hold in either order. Long timeouts are upper limits that a
 * passing run does not reach, while short ones are meant to expire.
 */
#include "orvane_diode/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orvane_diode {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, PushWaitsForRoomButPushNoWaitNever) {
  Queue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  // The stack's threads never wait: beyond the capacity all the same.
  EXPECT_TRUE(q.PushNoWait(3));
  auto blocked = std::async(std::launch::async, [&] { return q.Push(4); });
  // A push that has not even started also reads as a timeout, so a slow machine cannot fail this
  // check.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Pop(), 1);
  // PushNoWait left three items in a queue of two, so the first pop makes no room (2 < 2 is
  // false); only this one lets the blocked push in.
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_FALSE(q.Pop(10ms).has_value());
}

TEST(QueueTest, CloseWakesWaitersAndDrainsWhatIsLeft) {
  Queue<std::string> q(1);
  auto waiter = std::async(std::launch::async, [&] { return q.Pop(); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  EXPECT_FALSE(waiter.get().has_value());

  Queue<std::string> r(1);
  r.Push("kept");
  auto full = std::async(std::launch::async, [&] { return r.Push("refused"); });
  std::this_thread::sleep_for(20ms);
  r.Close();
  EXPECT_FALSE(full.get());
  EXPECT_FALSE(r.PushNoWait("late"));
  EXPECT_EQ(r.Pop(), "kept");
  // Has no timeout, yet returns at once because the queue is closed and empty.
  EXPECT_FALSE(r.Pop().has_value());
}

TEST(QueueTest, CloseWakesEveryWaiterOnBothSides) {
  constexpr int kWaiters = 4;
  Queue<int> empty(1);
  Queue<int> full(1);
  ASSERT_TRUE(full.Push(0));
  std::vector<std::future<std::optional<int>>> pops;
  std::vector<std::future<bool>> pushes;
  for (int i = 0; i < kWaiters; ++i) {
    pops.push_back(std::async(std::launch::async, [&] { return empty.Pop(); }));
    // Takes i by value, as the loop changes it while the push may still be starting.
    pushes.push_back(std::async(std::launch::async, [&, i] { return full.Push(i + 1); }));
  }
  // Whether or not each has begun to wait, the close answers all of them.
  empty.Close();
  full.Close();
  for (auto& p : pops) EXPECT_FALSE(p.get().has_value());
  for (auto& p : pushes) EXPECT_FALSE(p.get());
  EXPECT_EQ(full.Pop(), 0) << "what was queued before the close is still drained";
}

TEST(QueueTest, WaitsEndAtTheirDeadline) {
  Queue<int> q;
  EXPECT_FALSE(q.Pop(20ms).has_value());
  EXPECT_FALSE(q.PopUntil(QueueClock::now() - 1s).has_value()) << "a passed deadline";
  EXPECT_FALSE(q.Wait(20ms));
  EXPECT_FALSE(q.TryPop().has_value());

  q.Push(7);
  // The wait looks for an item before it looks at the clock, so a zero timeout still finds one.
  EXPECT_TRUE(q.Wait(0ms)) << "an item is there";
  EXPECT_EQ(q.Size(), 1u) << "Wait takes nothing";
  EXPECT_EQ(q.PopUntil(QueueClock::now() - 1s), 7) << "a queued item is taken even past the deadline";

  auto late = std::async(std::launch::async, [&] { return q.Pop(10s); });
  q.Push(8);
  EXPECT_EQ(late.get(), 8);
}

TEST(QueueTest, ByteBoundRefusesTryPushButNeverStarvesPush) {
  Queue<std::string> q(kUnbounded, 8, [](const std::string& s) { return s.size(); });
  EXPECT_TRUE(q.TryPush("12345"));
  EXPECT_FALSE(q.TryPush("1234")) << "9 bytes would pass the bound";
  EXPECT_TRUE(q.PushNoWait("1234")) << "the bound does not hold PushNoWait";
  EXPECT_EQ(q.Bytes(), 9u);
  // Discard closes the queue too, which is why the Pop below can go without a timeout and not
  // hang.
  q.Discard();
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_FALSE(q.Pop().has_value()) << "discarded, not drained";

  Queue<std::string> r(kUnbounded, 8, [](const std::string& s) { return s.size(); });
  EXPECT_FALSE(r.TryPush("0123456789")) << "heavier than the whole bound";
  EXPECT_TRUE(r.Push("0123456789")) << "but a waiting push gets into an empty queue";
  // Succeeds in either order: it waits while 10 bytes are held against a bound of 8, or finds the
  // queue already emptied.
  auto next = std::async(std::launch::async, [&] { return r.Push("x"); });
  EXPECT_EQ(r.Pop(), "0123456789");
  EXPECT_TRUE(next.get());
  // With a bound of 0 even one byte is refused, whatever is queued.
  r.SetMaxBytes(0);
  EXPECT_FALSE(r.TryPush("y"));
}

TEST(HandoverTest, GiveCompletesOnlyWhenTaken) {
  Handover<std::string> h;
  EXPECT_FALSE(h.Give("nobody", 30ms)) << "no taker";
  // The timed-out offer is still queued, but its receipt is closed, so Take skips it and waits out
  // its own 10 ms.
  EXPECT_FALSE(h.Take(10ms).has_value()) << "nothing was kept";

  auto taker = std::async(std::launch::async, [&] { return h.Take(5s); });
  EXPECT_TRUE(h.Give("answer", 5s));
  EXPECT_EQ(taker.get(), "answer");

  auto giver = std::async(std::launch::async, [&] { return h.Give("late", 5s); });
  std::this_thread::sleep_for(20ms);
  h.Close();
  // Close reaches the giver through its offer's receipt; had Give come later, the closed queue
  // would have refused the offer.
  EXPECT_FALSE(giver.get());
  EXPECT_FALSE(h.Take().has_value());
}

TEST(HandoverTest, OneOfferAtATime) {
  Handover<int> h;
  auto a = std::async(std::launch::async, [&] { return h.Give(1, 5s); });
  auto b = std::async(std::launch::async, [&] { return h.Give(2, 5s); });
  auto first = h.Take(5s);
  auto second = h.Take(5s);
  ASSERT_TRUE(first && second);
  // Either giver may queue first, so the test asks only that the values differ, not which comes
  // first.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

}  // namespace
}  // namespace orvane_diode
