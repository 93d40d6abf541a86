/*
 * Runs BandwidthController against a fake clock, so interval lengths are exact and no test sleeps.
 * The tests report messages with chosen sizes and buffer readings, move the clock past the 500 ms
 * interval, then check the proposed bitrate or the record copied out by OutputChannel. Since the
 * first message of a modality is only a baseline, each scenario needs at least two messages before
 * an interval can close.
 */
#include "orvane_transport/rtc/bitrate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "orvane_perf/timestamp.h"
#include "orvane_perf/tracker.h"

namespace orvane_transport {
namespace {

constexpr int64_t kMs = 1'000'000;

// Global because the clock hook takes a plain function pointer, which cannot capture a fixture.
std::atomic<int64_t> gNow{0};
int64_t FakeClock() { return gNow.load(); }

// The member bw is built before SetUp installs the fake clock; that works because the constructor
// reads no time.
class BitrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = 1'000'000 * kMs;
    orvane_perf::SetClockForTesting(&FakeClock);
  }
  void TearDown() override { orvane_perf::SetClockForTesting(nullptr); }

  // Sets the time counted from a fixed base, not from the previous call, so a test can start
  // another controller again at 0.
  void At(int64_t ms) { gNow = 1'000'000 * kMs + ms * kMs; }

  // The user sends the robot's inputs.
  BandwidthController bw{{"motor", "vision"}, {"proprioception"}, orvane_common::ClientTypeUser};
};

TEST_F(BitrateTest, SentModalitiesFollowTheRole) {
  EXPECT_EQ(bw.VideoIndex(), 1);
  Channel c;
  EXPECT_TRUE(bw.OutputChannel("motor", c));
  EXPECT_FALSE(bw.OutputChannel("proprioception", c));
  // "vision" is on both lists here; index 1 refers to the robot's outputs, the side it sends.
  BandwidthController robot({"motor", "vision"}, {"proprioception", "vision"}, orvane_common::ClientTypeRobot);
  EXPECT_TRUE(robot.OutputChannel("proprioception", c));
  EXPECT_EQ(robot.VideoIndex(), 1);
}

TEST_F(BitrateTest, BufferAboveThresholdIsCongestion) {
  struct Case {
    uint64_t lastBuffered;
    int expected;
  };
  // Threshold for 1 Mbit/s: 150000 bytes (1.2 s of video).
  for (const Case& c : {Case{150000, 1'100'000}, Case{150001, 700'000}}) {
    SCOPED_TRACE(c.lastBuffered);
    BandwidthController b({"vision"}, {}, orvane_common::ClientTypeUser);
    // The first message is counted nowhere, so the closed interval has both rates at 0 and the
    // mismatch test cannot fire. Only the buffer decides: 1000000 * 0.125 * 1.2 = 150000, and one
    // byte more turns the increase into a decrease.
    At(0);
    b.ManageOutgoingTraffic("vision", 1000, 0);
    At(600);
    // Closes the interval; the buffer is then reckoned as buffered + size.
    b.ManageOutgoingTraffic("vision", 1, c.lastBuffered - 1);
    EXPECT_EQ(b.UpdateBitrate(1'000'000), c.expected);
  }
}

// One closed interval of exactly one second in which `generated` bytes went in
// and `transmitted` bytes left the buffer.
void OneSecond(BandwidthController& b, uint64_t generated, uint64_t transmitted, int64_t startMs,
               const std::function<void(int64_t)>& at) {
  // A zero-size baseline on an empty buffer, so nothing is left out of the count. `transmitted`
  // must not exceed `generated`, or the unsigned subtraction below wraps.
  at(startMs);
  b.ManageOutgoingTraffic("vision", 0, 0);
  at(startMs + 100);
  b.ManageOutgoingTraffic("vision", static_cast<int64_t>(generated), 0);
  at(startMs + 500);  // not more than 500 ms: the interval stays open
  // The buffer was reckoned at `generated`; reading the remainder makes the difference count as
  // sent. For 1000000 and 840000 the reading is 160000.
  b.ManageOutgoingTraffic("vision", 0, generated - transmitted);
  at(startMs + 1000);
  // Closes the interval after exactly one second, so the rates equal the byte counts. Reading 0
  // also leaves the buffer empty, which keeps the threshold test out of the result.
  b.ManageOutgoingTraffic("vision", 0, 0);
}

TEST_F(BitrateTest, RateMismatchAboveFifteenPercentIsCongestion) {
  auto at = [this](int64_t ms) { At(ms); };
  {
    BandwidthController b({"vision"}, {}, orvane_common::ClientTypeUser);
    OneSecond(b, 1'000'000, 840'000, 0, at);
    Channel c;
    ASSERT_TRUE(b.OutputChannel("vision", c));
    EXPECT_DOUBLE_EQ(c.generatedDataRate, 1'000'000);
    EXPECT_DOUBLE_EQ(c.transmittedDataRate, 840'000);
    EXPECT_EQ(b.UpdateBitrate(1'000'000), 700'000) << "16 %";
    ASSERT_TRUE(b.OutputChannel("vision", c));
    EXPECT_DOUBLE_EQ(c.smoothedGeneratedDataRate, 1'000'000) << "the first interval is taken as it is";
  }
  {
    BandwidthController b({"vision"}, {}, orvane_common::ClientTypeUser);
    OneSecond(b, 1'000'000, 860'000, 0, at);
    EXPECT_EQ(b.UpdateBitrate(1'000'000), 1'100'000) << "14 %";
  }
}

// The floor case is 80000 * 0.7 = 56000, raised to 75000; the ceiling case is 49950000 + 100000 =
// 50050000, cut to 50000000.
TEST_F(BitrateTest, ResultIsClamped) {
  auto at = [this](int64_t ms) { At(ms); };
  BandwidthController b({"vision"}, {}, orvane_common::ClientTypeUser);
  OneSecond(b, 1'000'000, 500'000, 0, at);
  EXPECT_EQ(b.UpdateBitrate(80'000), 75'000) << "56000 is below the floor";
  BandwidthController c({"vision"}, {}, orvane_common::ClientTypeUser);
  OneSecond(c, 1'000'000, 1'000'000, 0, at);
  EXPECT_EQ(c.UpdateBitrate(49'950'000), 50'000'000);
}

// 10000 and 60000000 lie outside the bounds on purpose: without a closed interval the value is
// returned before the clamp is reached.
TEST_F(BitrateTest, UnchangedWithoutAClosedInterval) {
  EXPECT_EQ(bw.UpdateBitrate(10'000), 10'000);
  EXPECT_EQ(bw.UpdateBitrate(60'000'000), 60'000'000);
  At(0);
  bw.ManageOutgoingTraffic("vision", 100, 0);
  At(501);
  bw.ManageOutgoingTraffic("vision", 100, 0);
  EXPECT_EQ(bw.UpdateBitrate(1'000'000), 1'100'000);
  EXPECT_EQ(bw.UpdateBitrate(10'000), 10'000) << "the interval was consumed";
  EXPECT_EQ(bw.UpdateBitrate(60'000'000), 60'000'000);
}

TEST_F(BitrateTest, IntervalClosesOnlyAfterMoreThan500ms) {
  At(0);
  bw.ManageOutgoingTraffic("motor", 7, 0);  // first message: counted nowhere
  // The last round is exactly 500 ms after the start, which is not more than the interval, so it
  // still adds to the open one.
  for (int64_t t = 100; t <= 500; t += 100) {
    At(t);
    bw.ManageOutgoingTraffic("motor", t, 0);
  }
  Channel c;
  ASSERT_TRUE(bw.OutputChannel("motor", c));
  EXPECT_FALSE(c.newUpdate);
  EXPECT_EQ(c.incomingDataVolume, 100u + 200 + 300 + 400 + 500);
  At(600);
  bw.ManageOutgoingTraffic("motor", 600, 0);
  ASSERT_TRUE(bw.OutputChannel("motor", c));
  EXPECT_TRUE(c.newUpdate);
  // 1500 bytes over the 600 ms that really passed, 2500 bytes/s.
  EXPECT_DOUBLE_EQ(c.generatedDataRate, 1500.0 * 1e9 / (600 * kMs));
  EXPECT_EQ(c.incomingDataVolume, 600u) << "the closing message counts towards the next interval";
}

TEST_F(BitrateTest, UnknownModalityIsLoggedAndChangesNothing) {
  testing::internal::CaptureStderr();
  bw.ManageOutgoingTraffic("supervisor", 100, 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Invalid output modality: supervisor"), std::string::npos) << log;
  Channel c;
  ASSERT_TRUE(bw.OutputChannel("vision", c));
  // A first frame still pending shows that the rejected call did not touch another modality's
  // record.
  EXPECT_TRUE(c.firstFrame);
}

TEST_F(BitrateTest, GrowingBufferNeverWrapsTheOutgoingVolume) {
  At(0);
  bw.ManageOutgoingTraffic("vision", 1000, 0);
  At(100);
  bw.ManageOutgoingTraffic("vision", 1000, 50'000);  // fuller than reckoned
  At(200);
  bw.ManageOutgoingTraffic("vision", 1000, 10'000);
  Channel c;
  ASSERT_TRUE(bw.OutputChannel("vision", c));
  // The second call finds 50000 where 0 was reckoned and counts nothing as sent, but raises the
  // reckoning to 50000 + 1000. The third reads 10000, so 51000 - 10000 = 41000 have left.
  EXPECT_EQ(c.outgoingDataVolume, 41'000u);
}

// "vision" is only received here. An interval does close on "motor", so the unchanged result comes
// from the missing index.
TEST_F(BitrateTest, WithoutVisionTheRateIsLeftAlone) {
  BandwidthController b({"motor"}, {"vision"}, orvane_common::ClientTypeUser);
  EXPECT_EQ(b.VideoIndex(), -1);
  At(0);
  b.ManageOutgoingTraffic("motor", 10, 0);
  At(700);
  b.ManageOutgoingTraffic("motor", 10, 0);
  EXPECT_EQ(b.UpdateBitrate(123'456), 123'456);
}

TEST_F(BitrateTest, ReportsNeedVerboseAndLatencyLogging) {
  setenv("VERBOSE", "1", 1);
  orvane_perf::SetLatencyLogging(true);
  BandwidthController b({"vision"}, {}, orvane_common::ClientTypeUser);
  // The constructor has already read the variable, so it can be removed at once and does not leak
  // into other tests.
  unsetenv("VERBOSE");
  testing::internal::CaptureStderr();
  At(0);
  b.ManageOutgoingTraffic("vision", 10, 0);
  At(600);
  b.ManageOutgoingTraffic("vision", 10, 0);
  b.UpdateBitrate(1'000'000);
  const std::string log = testing::internal::GetCapturedStderr();
  // Latency logging is global state; it is switched off before the checks so that a failing one
  // cannot leave it on.
  orvane_perf::SetLatencyLogging(false);
  EXPECT_NE(log.find("Output Modality vision: Generated: 0.00 Mbps | Transmitted: 0.00 Mbps"), std::string::npos)
      << log;
  EXPECT_NE(log.find("No congestion. Increasing bitrate: 1000000 -> 1100000"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane_transport
