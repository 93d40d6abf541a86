/*
 * Returns Unix time in nanoseconds from the system clock, or from a replacement function while one
 * is installed.
 */
#include "orvane_perf/timestamp.h"

#include <atomic>
#include <chrono>

namespace orvane_perf {
namespace {
std::atomic<ClockFunction> gTestClock{nullptr};
}  // namespace

int64_t GetTimestamp() {
  // Loaded once, so a concurrent swap cannot turn the pointer null between check and call.
  if (ClockFunction clock = gTestClock.load(std::memory_order_acquire)) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ClockFunction SetClockForTesting(ClockFunction clock) {
  return gTestClock.exchange(clock, std::memory_order_acq_rel);
}

}  // namespace orvane_perf
