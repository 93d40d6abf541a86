#pragma once
// The comparison every ratio benchmark makes: runs of the project's path and
// of its baseline in the same process, alternating which goes first (P B B P
// P B ...) so a drift of the machine's load favours neither, on connections
// warmed by one run of each. Each pair of runs gives one ratio; the counters
// report its min and median over the pairs, and each side's median and
// slowest run, in the unit its runs report.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qox_bench {

// One run of a side: its time, or nothing when it failed.
using SideRun = std::function<std::optional<double>()>;

enum class PairRatio {
  kTime,   // project time over baseline time: 1.0 as fast, below 1 faster
  kSpeed,  // baseline time over project time: 1.0 as fast, above 1 faster
};

inline double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `unit` names the runs' unit in the counters (project_<unit>, ..._max).
inline void RunInterleavedPairs(benchmark::State& state, const SideRun& project, const SideRun& baseline,
                                const char* failure, PairRatio ratio = PairRatio::kTime,
                                const std::string& unit = "us") {
  if (!project() || !baseline()) return state.SkipWithError(failure);
  std::vector<double> ratios, projectRuns, baselineRuns;
  for (auto _ : state) {
    std::optional<double> p, b;
    if (ratios.size() % 2 == 0) {
      p = project();
      b = baseline();
    } else {
      b = baseline();
      p = project();
    }
    if (!p || !b || *p <= 0 || *b <= 0) return state.SkipWithError(failure);
    ratios.push_back(ratio == PairRatio::kTime ? *p / *b : *b / *p);
    projectRuns.push_back(*p);
    baselineRuns.push_back(*b);
  }
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = MedianOf(ratios);
  state.counters["pairs"] = static_cast<double>(ratios.size());
  // A low minimum with both sides' slowest runs well above their medians is
  // the machine pausing, not one side stalling.
  state.counters["project_" + unit] = MedianOf(projectRuns);
  state.counters["project_" + unit + "_max"] = *std::max_element(projectRuns.begin(), projectRuns.end());
  state.counters["baseline_" + unit] = MedianOf(baselineRuns);
  state.counters["baseline_" + unit + "_max"] = *std::max_element(baselineRuns.begin(), baselineRuns.end());
}

// A side whose run is `trips` calls of `trip`, timed as microseconds per trip.
inline SideRun MicrosPerTrip(std::function<bool()> trip, int trips) {
  return [trip, trips]() -> std::optional<double> {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < trips; ++i)
      if (!trip()) return std::nullopt;
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / trips;
  };
}

}  // namespace qox_bench
