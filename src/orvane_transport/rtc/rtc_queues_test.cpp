/*
 * Runs the queue and the hand-over with real threads: std::async plays the side that has to block,
 * and the test's own thread pops, takes or closes to release it. The short sleeps only give that
 * side time to start waiting; the expected results are the same if it starts late.
 */
#include "orvane_transport/rtc/rtc_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace orvane_transport {
namespace {

using namespace std::chrono_literals;

TEST(RtcQueueTest, PushWaitsForRoomButPushNoWaitNever) {
  RtcQueue<int> q(2);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  // The stack's threads never wait: beyond the capacity all the same.
  EXPECT_TRUE(q.PushNoWait(3));
  auto blocked = std::async(std::launch::async, [&] { return q.Push(4); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(q.Pop(), 1);
  // Three items sit in a queue of capacity 2, so the first Pop leaves two and the push still
  // waits; this one leaves one, and 4 goes in behind 3.
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 4);
  EXPECT_FALSE(q.Pop(10ms).has_value());
}

TEST(RtcQueueTest, CloseWakesWaitersAndDrainsWhatIsLeft) {
  RtcQueue<std::string> q(1);
  auto waiter = std::async(std::launch::async, [&] { return q.Pop(); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  EXPECT_FALSE(waiter.get().has_value());

  RtcQueue<std::string> r(1);
  r.Push("kept");
  auto full = std::async(std::launch::async, [&] { return r.Push("refused"); });
  std::this_thread::sleep_for(20ms);
  r.Close();
  EXPECT_FALSE(full.get());
  EXPECT_FALSE(r.PushNoWait("late"));
  EXPECT_EQ(r.Pop(), "kept");
  EXPECT_FALSE(r.Pop().has_value());
}

TEST(RtcHandoverTest, GiveCompletesOnlyWhenTaken) {
  RtcHandover<std::string> h;
  EXPECT_FALSE(h.Give("nobody", 30ms)) << "no taker";
  // The timed-out Give withdrew its offer, so a later Take cannot receive a stale item.
  EXPECT_FALSE(h.Take(10ms).has_value()) << "nothing was kept";

  auto taker = std::async(std::launch::async, [&] { return h.Take(5s); });
  EXPECT_TRUE(h.Give("answer", 5s));
  EXPECT_EQ(taker.get(), "answer");

  auto giver = std::async(std::launch::async, [&] { return h.Give("late", 5s); });
  std::this_thread::sleep_for(20ms);
  h.Close();
  EXPECT_FALSE(giver.get());
  EXPECT_FALSE(h.Take().has_value());
}

TEST(RtcHandoverTest, OneOfferAtATime) {
  RtcHandover<int> h;
  auto a = std::async(std::launch::async, [&] { return h.Give(1, 5s); });
  auto b = std::async(std::launch::async, [&] { return h.Give(2, 5s); });
  auto first = h.Take(5s);
  auto second = h.Take(5s);
  ASSERT_TRUE(first && second);
  // Either giver may post first, so only the difference is certain.
  EXPECT_NE(*first, *second);
  // If both offers are taken before the first giver wakes, the taken count is 2, which still
  // covers offer 1.
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

}  // namespace
}  // namespace orvane_transport
