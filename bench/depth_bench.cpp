// Depth as colour, both ways, at 720p, 1080p and 4K: the library's per-pixel
// converters against the whole-matrix form they replaced (built beside them
// for tests and benchmarks). Each iteration runs the two on the same frame,
// alternating which goes first (A B, B A, ...), and times each; the counters
// give frames per second of each and, per pair, the speed-up old time / new
// time as its minimum and median. The reported time is the new path's.
//
// Frames: depth ramps whose range shifts from frame to frame, taken from the
// frame itself (Min = Max = 0), so the new path rebuilds its table every frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "fixtures/media/video_frames.h"
#include "orvane_video/depth.h"
#include "orvane_video/depth_reference/depth_reference.h"

namespace {

using Clock = std::chrono::steady_clock;
using qox::data::ImageSample;

// Distinct frames cycled through.
constexpr int kCycle = 4;

ImageSample DepthFrame(int w, int h, int f) {
  ImageSample s;
  s.add_datashape(static_cast<uint32_t>(w));
  s.add_datashape(static_cast<uint32_t>(h));
  s.set_imagetype(ImageSample::DEPTH);
  s.set_data(qox_fixtures::DepthBytes(
      qox_fixtures::DepthRamp(w, h, static_cast<uint16_t>(400 + 50 * f), static_cast<uint16_t>(9000 + 70 * f))));
  return s;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times a and b once each, in the order given by the iteration's parity.
template <class A, class B>
std::pair<double, double> Pair(int64_t iteration, A&& a, B&& b) {
  double ta = 0, tb = 0;
  auto time = [](auto&& f) {
    const auto t0 = Clock::now();
    f();
    return Seconds(Clock::now() - t0);
  };
  if (iteration % 2 == 0) {
    ta = time(a);
    tb = time(b);
  } else {
    tb = time(b);
    ta = time(a);
  }
  return {ta, tb};
}

void Report(benchmark::State& state, const std::vector<double>& newTimes, const std::vector<double>& oldTimes) {
  std::vector<double> ratios;
  double newSum = 0, oldSum = 0;
  for (size_t i = 0; i < newTimes.size(); ++i) {
    ratios.push_back(oldTimes[i] / newTimes[i]);
    newSum += newTimes[i];
    oldSum += oldTimes[i];
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  state.counters["fps_new"] = static_cast<double>(newTimes.size()) / newSum;
  state.counters["fps_old"] = static_cast<double>(oldTimes.size()) / oldSum;
  state.counters["speedup_min"] = ratios.front();
  state.counters["speedup_median"] = ratios[ratios.size() / 2];
}

void BM_DepthToColour(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::vector<ImageSample> frames;
  for (int f = 0; f < kCycle; ++f) frames.push_back(DepthFrame(w, h, f));
  auto now = orvane_video::NewDepthToColour(w, h, false);
  orvane_video_reference::DepthToColour before(w, h);
  std::vector<double> newTimes, oldTimes;
  int64_t i = 0;
  for (auto _ : state) {
    const ImageSample& frame = frames[static_cast<size_t>(i % kCycle)];
    ImageSample a = frame, b = frame;
    bool ok = true;
    auto [tn, to] = Pair(i, [&] { ok &= now->ToColour(&a) == nullptr; }, [&] { ok &= before.ToColour(&b); });
    if (!ok || a.data() != b.data()) return state.SkipWithError("the two paths differ");
    state.SetIterationTime(tn);
    newTimes.push_back(tn);
    oldTimes.push_back(to);
    ++i;
  }
  Report(state, newTimes, oldTimes);
}

void BM_ColourToDepth(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  std::vector<ImageSample> frames;
  auto colour = orvane_video::NewDepthToColour(w, h, false);
  for (int f = 0; f < kCycle; ++f) {
    frames.push_back(DepthFrame(w, h, f));
    if (colour->ToColour(&frames.back())) return state.SkipWithError("ToColour failed");
  }
  auto now = orvane_video::NewColourToDepth(w, h, false);
  orvane_video_reference::ColourToDepth before(w, h);
  std::vector<double> newTimes, oldTimes;
  int64_t i = 0;
  for (auto _ : state) {
    const ImageSample& frame = frames[static_cast<size_t>(i % kCycle)];
    ImageSample a = frame, b = frame;
    bool ok = true;
    auto [tn, to] = Pair(i, [&] { ok &= now->ToDepth(&a) == nullptr; }, [&] { ok &= before.ToDepth(&b); });
    if (!ok || a.data() != b.data()) return state.SkipWithError("the two paths differ");
    state.SetIterationTime(tn);
    newTimes.push_back(tn);
    oldTimes.push_back(to);
    ++i;
  }
  Report(state, newTimes, oldTimes);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160});
  b->ArgNames({"w", "h"})->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

BENCHMARK(BM_DepthToColour)->Apply(Sizes);
BENCHMARK(BM_ColourToDepth)->Apply(Sizes);

}  // namespace
