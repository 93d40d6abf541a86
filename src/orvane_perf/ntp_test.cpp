/*
 * Checks the clock-offset exchange with a hand-stepped clock, so the expected results are exact
 * arithmetic on chosen times. A typical test sets gNow, calls Sender, moves gNow on, passes an
 * answer to Receiver and reads the offset and round trip back; the pure arithmetic tests call
 * ComputeOffset directly. The clock and the latency-logging switch are process-wide, so the
 * fixture sets both before a test and resets them afterwards.
 */
#include "orvane_perf/ntp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "orvane_perf/timestamp.h"
#include "orvane_perf/tracker.h"

namespace orvane_perf {
namespace {

using qox::data::TimeSync;
using qox::message::OrvaneMessage;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The clock hook is a plain function pointer and cannot capture state, so the time it reports has
// to live in a global.
std::atomic<int64_t> gNow{0};
int64_t FakeClock() { return gNow.load(); }

class NtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = 0;
    SetClockForTesting(&FakeClock);
    SetLatencyLogging(false);
    ntp.Init("robot");
  }
  // Passing nullptr brings the system clock back; without it, later tests in the same process
  // would read a frozen gNow.
  void TearDown() override {
    SetClockForTesting(nullptr);
    SetLatencyLogging(false);
  }
  NTP ntp;
};

// Uses EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a value.
// On a failure the caller goes on with whatever was parsed, possibly an empty message.
OrvaneMessage Parse(const std::optional<std::string>& bytes) {
  OrvaneMessage m;
  EXPECT_TRUE(bytes.has_value());
  if (bytes) {
    EXPECT_TRUE(m.ParseFromString(*bytes));
  }
  return m;
}

TimeSync SyncOf(const OrvaneMessage& m) {
  TimeSync s;
  EXPECT_TRUE(s.ParseFromString(m.data()));
  return s;
}

// Builds a peer's answer without running a peer. Receiver accepts it only if origin0 equals the
// origin time of the outstanding request. TOrigin_1 stays unset because Receiver fills it from its
// own clock.
OrvaneMessage Answer(int64_t origin0, int64_t receiver) {
  TimeSync s;
  s.set_torigin_0(origin0);
  s.set_treceiver(receiver);
  s.set_returntrip(true);
  OrvaneMessage m;
  m.set_action(kTimeSyncAction);
  s.SerializeToString(m.mutable_data());
  return m;
}

TEST_F(NtpTest, ComputeOffsetFromOneRoundTrip) {
  // ComputeOffset reads the switch when it is called, so logging must be on before that.
  SetLatencyLogging(true);
  TimeSync sync;
  sync.set_torigin_0(1'000'000);
  sync.set_treceiver(5'000'000);
  sync.set_torigin_1(2'000'000);
  ::testing::internal::CaptureStderr();
  ntp.ComputeOffset(sync);
  std::string logged = ::testing::internal::GetCapturedStderr();

  // The trip is 2,000,000 - 1,000,000 ns. The offset is 5,000,000 - 500,000 - 1,000,000 =
  // 3,500,000 ns, which the text shows divided by 1000.
  EXPECT_EQ(ntp.RTT(), 1'000'000);
  EXPECT_EQ(ntp.Latency(), 500'000);
  EXPECT_EQ(ntp.Offset(), 3'500'000);
  EXPECT_EQ(ntp.Tolerance(), 250'000);
  const std::string text = "\nrobot\nRTT       = 1000 us\nLatency   = 500 us\nOffset    = 3500 us\nTolerance = 250 us";
  EXPECT_EQ(ntp.String(), text);
  EXPECT_NE(logged.find(text + "\n"), std::string::npos) << logged;
  EXPECT_EQ(ntp.Compensate(1'700'000'000'000'000'000), 1'700'000'000'003'500'000);
}

TEST_F(NtpTest, DivisionsRoundTowardZero) {
  struct Case {
    int64_t rtt, latency, tolerance;
  };
  // Integer division drops the fraction, so -3 / 2 gives -1 and not -2, and -1999 / 4 gives -499.
  for (auto c : {Case{3, 1, 0}, Case{-3, -1, 0}, Case{-1999, -999, -499}}) {
    TimeSync sync;
    sync.set_torigin_0(100);
    sync.set_torigin_1(100 + c.rtt);
    ntp.ComputeOffset(sync);
    EXPECT_EQ(ntp.RTT(), c.rtt);
    EXPECT_EQ(ntp.Latency(), c.latency) << c.rtt;
    EXPECT_EQ(ntp.Tolerance(), c.tolerance) << c.rtt;
  }
  // Still holds the last case: -1999 ns prints as -1 us and -999 as 0. TReceiver was never set, so
  // the offset is 0 + 999 - 100 = 899 ns, which also prints as 0.
  EXPECT_EQ(ntp.String(), "\nrobot\nRTT       = -1 us\nLatency   = 0 us\nOffset    = 0 us\nTolerance = 0 us");
}

TEST_F(NtpTest, RoundTripBetweenTwoSides) {
  NTP robot;
  robot.Init("peer");

  gNow = 1'000'000;
  OrvaneMessage request = Parse(ntp.Sender());
  EXPECT_EQ(request.action(), kTimeSyncAction);
  EXPECT_EQ(SyncOf(request).torigin_0(), 1'000'000);
  OrvaneMessage bare = request;
  bare.clear_action();
  bare.clear_data();
  EXPECT_EQ(bare.ByteSizeLong(), 0u) << "request must carry nothing but action and data";

  // One gNow serves both sides, so it jumps to the robot's time and then back. The requester's
  // midpoint is 1,500,000 and the robot reads 5,000,000, hence an offset of 3,500,000.
  gNow = 5'000'000;
  OrvaneMessage answer = Parse(robot.Receiver(request));
  gNow = 2'000'000;
  EXPECT_FALSE(ntp.Receiver(answer).has_value());

  EXPECT_EQ(ntp.Offset(), 3'500'000);
  EXPECT_EQ(ntp.RTT(), 1'000'000);
  EXPECT_EQ(robot.Offset(), 0);  // answering changes nothing on the answering side
}

TEST_F(NtpTest, PeerRequestIsSentBackWithOnlyDataChanged) {
  TimeSync sync;
  sync.set_torigin_0(123);
  OrvaneMessage request;
  request.set_senderid("peer");
  request.set_receiverid("me");
  request.set_clienttype(3);
  request.set_action(kTimeSyncAction);
  request.set_actionstate(2);
  request.set_timestamp(77);
  request.set_token("t");
  sync.SerializeToString(request.mutable_data());

  gNow = 500;
  OrvaneMessage answer = Parse(ntp.Receiver(request));
  TimeSync got = SyncOf(answer);
  EXPECT_EQ(got.torigin_0(), 123);
  EXPECT_EQ(got.treceiver(), 500);
  EXPECT_EQ(got.torigin_1(), 0);
  EXPECT_TRUE(got.returntrip());
  // With Data removed from both, equal bytes show that the other fields came back untouched.
  answer.clear_data();
  request.clear_data();
  EXPECT_EQ(answer.SerializeAsString(), request.SerializeAsString());
  EXPECT_EQ(ntp.Offset(), 0);
}

TEST_F(NtpTest, UnreadableDataIsIgnored) {
  gNow = 10;
  // A request is outstanding here, so the zeros below show that unreadable data does not complete
  // it.
  ASSERT_TRUE(ntp.Sender().has_value());
  OrvaneMessage m;
  m.set_action(kTimeSyncAction);
  m.set_data(std::string("\x0a\x05\x61\x62", 4));  // a length beyond the end
  ASSERT_FALSE(TimeSync().ParseFromString(m.data()));
  EXPECT_FALSE(ntp.Receiver(m).has_value());
  EXPECT_EQ(ntp.Offset(), 0);
  EXPECT_EQ(ntp.RTT(), 0);
}

TEST_F(NtpTest, OnlyTheOutstandingRequestsAnswerCounts) {
  // No request sent yet.
  gNow = 3000;
  EXPECT_FALSE(ntp.Receiver(Answer(1000, 9000)).has_value());
  EXPECT_EQ(ntp.Offset(), 0);

  gNow = 1000;
  ntp.Sender();
  gNow = 2000;
  ntp.Sender();  // replaces the first as the outstanding request

  gNow = 3000;
  ntp.Receiver(Answer(1000, 9000));  // late answer to the first
  EXPECT_EQ(ntp.Offset(), 0);
  EXPECT_EQ(ntp.RTT(), 0);

  gNow = 4000;
  // The trip is 4000 - 2000 = 2000, and the offset is 10,000 - 1000 - 2000 = 7000.
  ntp.Receiver(Answer(2000, 10'000));
  EXPECT_EQ(ntp.RTT(), 2000);
  EXPECT_EQ(ntp.Offset(), 7000);

  gNow = 5000;
  // If the repeat counted, the trip would become 3000 and the offset 90,000 - 1500 - 2000 =
  // 86,500.
  ntp.Receiver(Answer(2000, 90'000));  // the same answer again
  EXPECT_EQ(ntp.Offset(), 7000);
  EXPECT_EQ(ntp.RTT(), 2000);
}

TEST_F(NtpTest, ExtremeTimestampsSaturate) {
  struct Case {
    int64_t origin0, receiver, origin1;
    int64_t rtt, offset;
  };
  const int64_t t = 1'000'000'000'000'000'000;
  // The first case falls below the int64 range and is held at kMin. In the last, the exact trip is
  // 2^64 - 1, whose half is 2^63 - 1, so the offset is 0 - (2^63 - 1) + 2^63 = 1. Halving the held
  // trip instead would give a very different offset.
  for (auto c : {
           Case{t, kMin, t + 2, 2, kMin},
           Case{t, kMax, t, 0, kMax - t},
           Case{kMin, kMax, kMin, 0, kMax},
           Case{kMin, 0, kMax, kMax, 1},  // RTT held at the limit; the offset uses the exact trip
       }) {
    TimeSync sync;
    sync.set_torigin_0(c.origin0);
    sync.set_treceiver(c.receiver);
    sync.set_torigin_1(c.origin1);
    ntp.ComputeOffset(sync);
    EXPECT_EQ(ntp.RTT(), c.rtt);
    EXPECT_EQ(ntp.Offset(), c.offset);
  }

  // A peer's extreme TReceiver through the whole round trip, then Compensate.
  gNow = t;
  ntp.Sender();
  ntp.Receiver(Answer(t, kMin));
  EXPECT_EQ(ntp.Offset(), kMin);
  // kMin + t fits in int64 and comes out exact, while kMin - 1 does not and stays at kMin.
  EXPECT_EQ(ntp.Compensate(t), kMin + t);
  EXPECT_EQ(ntp.Compensate(-1), kMin);

  // A new request is needed because the previous answer used up the outstanding one. The clock has
  // not moved, so the trip is 0.
  ntp.Sender();
  ntp.Receiver(Answer(t, kMax));
  EXPECT_EQ(ntp.Offset(), kMax - t);
  EXPECT_EQ(ntp.Compensate(2 * t), kMax);
}

TEST_F(NtpTest, InitClearsTheOffset) {
  gNow = 10;
  ntp.Sender();
  gNow = 20;
  ntp.Receiver(Answer(10, 1000));
  // The offset is 1000 - 5 - 10 = 985 here; were it already zero, the checks after Init would
  // prove nothing.
  ASSERT_NE(ntp.Offset(), 0);
  ntp.Init("other");
  EXPECT_EQ(ntp.Offset(), 0);
  EXPECT_EQ(ntp.Compensate(42), 42);
  EXPECT_EQ(ntp.String().substr(0, 7), "\nother\n");
}

// The receive path updates the offset while sending threads compensate.
TEST_F(NtpTest, CompensateDuringTimeSync) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      while (!stop) {
        int64_t v = ntp.Compensate(1000);
        // The clock stands still during an exchange, so the trip is 0 and the k-th offset is
        // exactly 100 * k. A value that is not 1000 plus a multiple of 100 would mean a sender saw
        // an offset that was never stored.
        ASSERT_TRUE(v == 1000 || (v - 1000) % 100 == 0);
      }
    });
  }
  for (int64_t k = 1; k <= 2000; ++k) {
    gNow = k * 1000;
    ntp.Sender();
    ntp.Receiver(Answer(k * 1000, k * 1000 + 100 * k));
  }
  // Must come before the joins, since the sender loops end only on this flag.
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(ntp.Offset(), 200'000);
}

}  // namespace
}  // namespace orvane_perf
