#pragma once
// Rate and lag of one sample stream: every window of a little more than five
// seconds gives the frames per second and the mean age of the samples counted.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvane_diode/ring.h"

namespace orvane_perf {

// Latency-logging switch, process-wide; set by client setup, false before it.
void SetLatencyLogging(bool on);
bool LatencyLogging();

// One rate report.
struct Perf {
  std::string mRobotName;
  std::string mModalityName;
  std::string mDescription;
  double mAverageFPS = 0;  // -1 until the first window closes
  double mAverageLag = 0;  // ns; -1 until a window closes on a timestamped sample
  double mFPSDrop = 0;     // never changed by the tracker

  // The report line; the "dropped frames" form while mAverageLag is exactly -1.
  std::string String() const;
};

// Receives a tracker's reports in place of the log. Holds snapshots, so a report
// read later is not changed by the tracker's next window.
class PerfDiode {
 public:
  static constexpr int kDefaultCapacity = 10;

  explicit PerfDiode(int capacity = kDefaultCapacity, orvane_diode::DropAlert dropAlert = nullptr);

  void Set(std::shared_ptr<const Perf> report);
  std::optional<std::shared_ptr<const Perf>> TryNext();

 private:
  orvane_diode::Ring<std::shared_ptr<const Perf>> mRing;
};

// Window length: a window closes on the first sample counted more than this
// long after it began.
inline constexpr int64_t kTrackerWindowNs = 5'000'000'000;

class FpsLagTracker {
 public:
  // Starts (or restarts) the tracker; takes the latency-logging switch as it is now.
  void Initialise(std::string robotName, std::string modalityName, std::string description,
                  std::shared_ptr<PerfDiode> perfChan = nullptr);

  // Counts one sample; a timestamp of 0 or less adds no lag. True when this
  // sample closed a window. Safe from any number of threads.
  bool Increment(int64_t sampleTimestamp);

  // A copy of the report as of the last closed window.
  Perf GetPerf() const;

 private:
  mutable std::mutex mMutex;
  int64_t mIncrementCounter = 0;
  int64_t mCumulativeLag = 0;
  int64_t mStartTime = 0;
  bool mInitialised = false;
  bool mLogFlag = false;
  Perf mPerf;
  std::shared_ptr<PerfDiode> mPerfChan;
};

}  // namespace orvane_perf
