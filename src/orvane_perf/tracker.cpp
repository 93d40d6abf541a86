/*
 * Turns a stream of samples into periodic rate and lag reports. Increment adds to a count and a
 * lag sum under the mutex, and the first sample past the window length converts them into averages
 * and resets them. The report then goes to the PerfDiode if Initialise was given one, otherwise to
 * the log if latency logging was on at that time. No timer is involved, so a stream that stops
 * never closes its last window.
 */
#include "orvane_perf/tracker.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"

namespace orvane_perf {
namespace {

std::atomic<bool> gLatencyLogging{false};

// Sample timestamps come from the host and peers, so lag sums must not wrap.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum can overflow only in the direction of b's sign; for a difference, below, it is the
  // opposite.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// "%-Ns": pads on the right to `width` characters (UTF-8 code points), never cuts.
std::string PadRight(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter counts
  // as one character.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// "%W.Pf", except that infinities and NaN read "+Inf", "-Inf" and "NaN".
std::string Fixed(double value, std::size_t width, int precision) {
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "+Inf" : "-Inf";
  } else {
    text = fmt::format("{:.{}f}", value, precision);
  }
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace

// Relaxed order is enough because the flag does not publish other data.
void SetLatencyLogging(bool on) { gLatencyLogging.store(on, std::memory_order_relaxed); }
bool LatencyLogging() { return gLatencyLogging.load(std::memory_order_relaxed); }

std::string Perf::String() const {
  std::string head = PadRight(mRobotName + "-" + mModalityName, 15) + " - " + PadRight(mDescription, 25) + " - " +
                     Fixed(mAverageFPS, 6, 2) + " fps - ";
  if (mAverageLag == -1) return head + Fixed(mFPSDrop, 3, 0) + " dropped frames";
  // A lag of 20,000,000 ns prints as 20000.00 microseconds and 1 / 0.02 = 50 max fps; a lag of 0
  // prints +Inf.
  return head + Fixed(mAverageLag / 1000, 10, 2) + " microsecond lag - " + Fixed(1 / (mAverageLag / 1e9), 3, 0) +
         " max fps";
}

// A negative capacity would become a huge size in the cast, so anything below 1 is raised to 1.
PerfDiode::PerfDiode(int capacity, orvane_diode::DropAlert dropAlert)
    : mRing(capacity < 1 ? 1 : static_cast<std::size_t>(capacity), std::move(dropAlert)) {}

void PerfDiode::Set(std::shared_ptr<const Perf> report) { mRing.Set(std::move(report)); }
std::optional<std::shared_ptr<const Perf>> PerfDiode::TryNext() { return mRing.TryNext(); }

void FpsLagTracker::Initialise(std::string robotName, std::string modalityName, std::string description,
                               std::shared_ptr<PerfDiode> perfChan) {
  std::lock_guard lock(mMutex);
  mPerf = Perf{std::move(robotName), std::move(modalityName), std::move(description), -1, -1, 0};
  mIncrementCounter = 0;
  mCumulativeLag = 0;
  // Increment uses this copy, so flipping the switch later has no effect until the next
  // Initialise.
  mLogFlag = LatencyLogging();
  mStartTime = GetTimestamp();
  mInitialised = true;
  mPerfChan = std::move(perfChan);
}

bool FpsLagTracker::Increment(int64_t sampleTimestamp) {
  bool initialised;
  bool closed = false;
  std::shared_ptr<const Perf> report;
  std::shared_ptr<PerfDiode> chan;
  std::string line;
  {
    std::lock_guard lock(mMutex);
    initialised = mInitialised;
    // The sample that closes a window is counted in it, and the next window starts from zero.
    ++mIncrementCounter;
    if (sampleTimestamp > 0) {
      mCumulativeLag = SaturatingAdd(mCumulativeLag, SaturatingSub(GetTimestamp(), sampleTimestamp));
    }
    if (SaturatingSub(GetTimestamp(), mStartTime) > kTrackerWindowNs) {
      double elapsed = static_cast<double>(SaturatingSub(GetTimestamp(), mStartTime));
      // For example, 303 samples in 5.05 s give 60 fps.
      mPerf.mAverageFPS = static_cast<double>(mIncrementCounter) * 1e9 / elapsed;
      // Samples without a timestamp still count in the divisor.
      if (sampleTimestamp > 0) {
        mPerf.mAverageLag = static_cast<double>(mCumulativeLag) / static_cast<double>(mIncrementCounter);
      }
      if (mPerfChan) {
        // The pointer and a snapshot are taken under the lock, because Initialise may replace the
        // channel and the next window rewrites mPerf.
        chan = mPerfChan;
        report = std::make_shared<const Perf>(mPerf);
      } else if (mLogFlag) {
        line = mPerf.String();
      }
      mStartTime = GetTimestamp();
      mIncrementCounter = 0;
      mCumulativeLag = 0;
      closed = true;
    }
  }
  // Reports leave after the lock, so a slow log never holds up other feeders.
  if (!initialised) LogLine("Tracker has not been Initialised");
  if (chan) chan->Set(std::move(report));
  if (!line.empty()) LogLine(line);
  return closed;
}

Perf FpsLagTracker::GetPerf() const {
  // Keeps the copy from mixing values of two windows while Increment writes.
  std::lock_guard lock(mMutex);
  return mPerf;
}

}  // namespace orvane_perf
