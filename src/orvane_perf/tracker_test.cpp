/*
 * Tests a frame-rate and lag tracker against a fake clock, so that measuring windows open and
 * close at exact times. The fixture installs the clock and turns latency logging off before a
 * test; the test then moves gNow, feeds Increment with timestamps and reads the outcome through
 * GetPerf, String, captured standard error or a PerfDiode. Increment returns true for the sample
 * that closes a window, and GetPerf then gives that window's averages. The PerfString test formats
 * hand-built values and needs no clock.
 */
#include "orvane_perf/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "orvane_perf/timestamp.h"

namespace orvane_perf {
namespace {

// Times here are in nanoseconds, so a lag of 2 * kMs prints as 2000.00 microseconds.
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;
// Far from 0 on purpose: a tracker that was not initialised has window start 0 and must see a huge
// elapsed time.
constexpr int64_t kT0 = 1'700'000'000 * kSec;

// Atomic because the feeder threads of the concurrency test read it, and the main thread moves it
// while the watcher thread still runs.
std::atomic<int64_t> gNow{kT0};
int64_t FakeClock() { return gNow.load(); }

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = kT0;
    SetClockForTesting(&FakeClock);
    SetLatencyLogging(false);
  }
  void TearDown() override {
    // The clock and the switch outlive the fixture, so they are put back for whatever test runs
    // next in the process.
    SetClockForTesting(nullptr);
    SetLatencyLogging(false);
  }
};

// Lines logged while `body` runs (the log writes to standard error until logging starts).
template <typename F>
std::string LoggedBy(F body) {
  ::testing::internal::CaptureStderr();
  // googletest allows one standard-error capture at a time, so body must not call LoggedBy itself.
  body();
  return ::testing::internal::GetCapturedStderr();
}

TEST_F(TrackerTest, OneSampleASecondClosesAfterFiveAndAHalfSeconds) {
  SetLatencyLogging(true);
  FpsLagTracker tracker;
  tracker.Initialise("robot", "cam", "From robot to user");
  std::string logged = LoggedBy([&] {
    for (int k = 0; k < 6; ++k) {
      // Samples fall at 0.5, 1.5 and so on up to 5.5 s after the start. Only the last is past five
      // seconds, and it counts in the window it closes: 6 / 5.5 = 1.09 fps.
      gNow = kT0 + kSec / 2 + k * kSec;
      EXPECT_EQ(tracker.Increment(gNow - 2 * kMs), k == 5) << "sample " << k;
    }
  });
  Perf perf = tracker.GetPerf();
  EXPECT_DOUBLE_EQ(perf.mAverageFPS, 6.0 / 5.5);
  EXPECT_DOUBLE_EQ(perf.mAverageLag, 2.0 * kMs);
  // The max fps is one second divided by the lag: 1000 ms / 2 ms = 500.
  const std::string line =
      "robot-cam       - From robot to user        -   1.09 fps -    2000.00 microsecond lag - 500 max fps";
  EXPECT_EQ(perf.String(), line);
  EXPECT_NE(logged.find(line + "\n"), std::string::npos) << logged;
}

TEST_F(TrackerTest, ReportIsLoggedOnlyWhenTheSwitchWasOnAtInitialise) {
  for (bool atInitialise : {false, true}) {
    SetLatencyLogging(atInitialise);
    FpsLagTracker tracker;
    tracker.Initialise("robot", "cam", "d");
    // Flipped after Initialise in both rounds, so a tracker that read the switch at closing time
    // would fail both.
    SetLatencyLogging(!atInitialise);
    // The clock runs on from round to round; each new tracker opens its window at the current
    // time, so six seconds still close it.
    gNow += 6 * kSec;
    std::string logged = LoggedBy([&] { EXPECT_TRUE(tracker.Increment(gNow - kMs)); });
    EXPECT_EQ(logged.find("microsecond lag") != std::string::npos, atInitialise) << logged;
  }
}

TEST_F(TrackerTest, ReportGoesToThePerfDiodeInsteadOfTheLog) {
  SetLatencyLogging(true);
  auto chan = std::make_shared<PerfDiode>();
  FpsLagTracker tracker;
  tracker.Initialise("robot", "cam", "d", chan);
  gNow += 6 * kSec;
  std::string logged = LoggedBy([&] { EXPECT_TRUE(tracker.Increment(gNow - kMs)); });
  // Logging was on at Initialise, so the empty capture shows that the channel replaces the log
  // line rather than adding to it.
  EXPECT_EQ(logged, "");
  auto report = chan->TryNext();
  ASSERT_TRUE(report.has_value());
  EXPECT_DOUBLE_EQ((*report)->mAverageLag, 1.0 * kMs);

  // The report is a snapshot: the next window does not change it.
  gNow += 6 * kSec;
  tracker.Increment(gNow - 3 * kMs);
  EXPECT_DOUBLE_EQ((*report)->mAverageLag, 1.0 * kMs);
  EXPECT_DOUBLE_EQ((*chan->TryNext())->mAverageLag, 3.0 * kMs);
}

TEST_F(TrackerTest, ClosingSampleWithoutTimestampKeepsTheLag) {
  FpsLagTracker tracker;
  tracker.Initialise("robot", "cam", "d");
  gNow += 6 * kSec;
  // A timestamp of 0 means none. With no lag known yet the value stays -1, which makes String
  // print dropped frames instead; the rate is 1 / 6 = 0.17 fps.
  EXPECT_TRUE(tracker.Increment(0));
  Perf perf = tracker.GetPerf();
  EXPECT_EQ(perf.mAverageLag, -1);
  EXPECT_EQ(perf.String(), "robot-cam       - d                         -   0.17 fps -   0 dropped frames");

  gNow += 6 * kSec;
  EXPECT_TRUE(tracker.Increment(gNow - 4 * kMs));
  EXPECT_DOUBLE_EQ(tracker.GetPerf().mAverageLag, 4.0 * kMs);

  tracker.Increment(gNow - 9 * kMs);  // counted in a window that closes without a timestamp
  gNow += 6 * kSec;
  // A negative timestamp counts as missing too. The 9 ms sample goes with its window and the 4 ms
  // of the window before stays.
  EXPECT_TRUE(tracker.Increment(-5));
  EXPECT_DOUBLE_EQ(tracker.GetPerf().mAverageLag, 4.0 * kMs);
}

TEST_F(TrackerTest, LagIsAveragedOverEverySampleOfTheWindow) {
  FpsLagTracker tracker;
  tracker.Initialise("robot", "cam", "d");
  for (int k = 1; k <= 10; ++k) {
    gNow = kT0 + k * 550 * kMs;  // the tenth, at 5.5 s, closes the window
    // Samples without a timestamp add no lag but still count in the divisor: five of 1 ms and five
    // of none give 5 / 10 = 0.5 ms. The closing sample has to be a timestamped one, or the lag
    // would not be updated.
    bool timestamped = k % 2 == 0;
    EXPECT_EQ(tracker.Increment(timestamped ? gNow - kMs : 0), k == 10);
  }
  EXPECT_DOUBLE_EQ(tracker.GetPerf().mAverageLag, 0.5 * kMs);
}

TEST_F(TrackerTest, WindowClosesOnlyAfterMoreThanFiveSeconds) {
  struct Case {
    int64_t elapsed;
    bool closes;
  };
  // Exactly five seconds keeps the window open; one nanosecond more closes it.
  for (auto c : {Case{5'000'000'000, false}, Case{5'000'000'001, true}}) {
    gNow = kT0;
    FpsLagTracker tracker;
    tracker.Initialise("robot", "cam", "d");
    gNow = kT0 + c.elapsed;
    EXPECT_EQ(tracker.Increment(gNow), c.closes) << c.elapsed;
  }
}

TEST_F(TrackerTest, UninitialisedTrackerComplainsAndStillCounts) {
  SetLatencyLogging(true);
  FpsLagTracker tracker;
  std::string logged = LoggedBy([&] {
    EXPECT_TRUE(tracker.Increment(gNow - kMs));  // window start 0: closes at once
    // The first call closed its window and opened a new one at the current time, so no time has
    // passed for this one.
    EXPECT_FALSE(tracker.Increment(gNow - kMs));
  });
  const std::string complaint = "Tracker has not been Initialised\n";
  std::size_t first = logged.find(complaint);
  ASSERT_NE(first, std::string::npos) << logged;
  // Searching on from the first match proves that the complaint comes again with the second call.
  EXPECT_NE(logged.find(complaint, first + 1), std::string::npos) << logged;
  EXPECT_EQ(logged.find("fps"), std::string::npos);  // its log flag is false
  // One sample over the 1.7 billion seconds since time 0 gives about 6e-10 fps: tiny, but above
  // zero.
  EXPECT_GT(tracker.GetPerf().mAverageFPS, 0);
  EXPECT_LT(tracker.GetPerf().mAverageFPS, 1e-8);
}

TEST_F(TrackerTest, AncientTimestampsDoNotWrapTheLagSum) {
  FpsLagTracker tracker;
  tracker.Initialise("robot", "cam", "d");
  // A timestamp of 1 gives a lag of about 1.7e18 ns. Five of them make 8.5e18 and still fit in
  // int64_t; the sixth passes the maximum of about 9.22e18, where the sum must stop. The expected
  // average is therefore that maximum divided by six.
  for (int k = 0; k < 5; ++k) tracker.Increment(1);
  gNow += 6 * kSec;
  EXPECT_TRUE(tracker.Increment(1));
  EXPECT_DOUBLE_EQ(tracker.GetPerf().mAverageLag, static_cast<double>(std::numeric_limits<int64_t>::max()) / 6.0);
}

TEST(PerfString, Formats) {
  struct Case {
    Perf perf;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The last three numbers are frame rate, lag in nanoseconds and dropped frames. A lag of exactly
  // -1 selects the dropped-frames form; other negative lags and NaN keep the lag form. Long names
  // widen the line instead of being cut, and the non-ASCII row shows that padding counts
  // characters, not bytes.
  const std::vector<Case> cases = {
      {{"r", "m", "d", 30, 0, 0}, "r-m             - d                         -  30.00 fps -       0.00 microsecond lag - +Inf max fps"},
      {{"r", "m", "d", 30, -2e6, 0}, "r-m             - d                         -  30.00 fps -   -2000.00 microsecond lag - -500 max fps"},
      {{"r", "m", "d", -1, -1, 0}, "r-m             - d                         -  -1.00 fps -   0 dropped frames"},
      {{"r", "m", "d", inf, -1, nan}, "r-m             - d                         -   +Inf fps - NaN dropped frames"},
      {{"r", "m", "d", -inf, 1e6, 0}, "r-m             - d                         -   -Inf fps -    1000.00 microsecond lag - 1000 max fps"},
      {{"r", "m", "d", nan, nan, 0}, "r-m             - d                         -    NaN fps -        NaN microsecond lag - NaN max fps"},
      {{"a-very-long-robot", "modality", "a description longer than 25", 1234567.891, -1, 2.5},
       "a-very-long-robot-modality - a description longer than 25 - 1234567.89 fps -   2 dropped frames"},
      {{"rübe", "µ", "ß", 1, -1, 0}, "rübe-µ          - ß                         -   1.00 fps -   0 dropped frames"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.perf.String(), c.want);
}

// Feeders on several threads: every sample is counted once, in one window.
TEST_F(TrackerTest, ConcurrentIncrementCountsEverySample) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  FpsLagTracker tracker;
  tracker.Initialise("robot", "cam", "d");
  // The clock stands at one second while the feeders run, so none of their 40,000 samples can
  // close the window.
  gNow = kT0 + kSec;
  std::atomic<int> closed{0};
  std::atomic<bool> stop{false};
  // Reads results while the feeders write, so that GetPerf and Increment really overlap.
  std::thread watcher([&] {
    while (!stop) (void)tracker.GetPerf();
  });
  std::vector<std::thread> feeders;
  for (int t = 0; t < kThreads; ++t) {
    feeders.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) closed += tracker.Increment(gNow - 1000);
    });
  }
  // The feeders must be done before the clock moves; otherwise one of them could close the window
  // with samples still to come.
  for (auto& t : feeders) t.join();
  gNow = kT0 + 10 * kSec;
  closed += tracker.Increment(gNow - 1000);
  stop = true;
  watcher.join();

  EXPECT_EQ(closed, 1);
  Perf perf = tracker.GetPerf();
  // 40,000 fed samples and the closing one over ten seconds: 4000.1 fps.
  EXPECT_DOUBLE_EQ(perf.mAverageFPS, (kThreads * kPerThread + 1) / 10.0);
  EXPECT_DOUBLE_EQ(perf.mAverageLag, 1000);
}

}  // namespace
}  // namespace orvane_perf
