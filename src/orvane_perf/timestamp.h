#pragma once
// The one clock of the library: every timestamp, rate window and clock offset
// reads it.

#include <cstdint>

namespace orvane_perf {

// Current time as Unix nanoseconds.
int64_t GetTimestamp();

// Tests replace the clock to step time by hand. A plain function pointer keeps
// the swap atomic; nullptr restores the system clock. Returns the previous
// clock (nullptr when it was the system clock).
using ClockFunction = int64_t (*)();
ClockFunction SetClockForTesting(ClockFunction clock);

}  // namespace orvane_perf
