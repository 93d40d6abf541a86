// Audio latency with real sound devices (a private PulseAudio daemon, see
// tests/fixtures/sound/pulse_fixture.h), and the cost of the manager's per-callback
// work.
//
// CaptureToSend: from the moment the capture device hands audio to the manager
// (its receive procedure, called straight from the device callback) to the
// chunk reaching the session's capture callback, which sends it.
// ReceiveToPlay: from a received sample being queued to the playback device
// callback that copies it out, for samples arriving at random moments.
// Both report median and 99th percentile next to the device's period: the goal
// is one period plus 1 ms at most.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "orvane_audio/audio_manager.h"
#include "fixtures/sound/pulse_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvane_audio::AudioManager;

// Measurements per benchmark run: 4 s of capture chunks; the 99th percentile
// is then the second largest.
constexpr size_t kSamples = 100;
constexpr auto kTimeout = std::chrono::seconds(20);

qox_test::PulseAudioServer* Pulse(benchmark::State& state) {
  static std::string why;
  static qox_test::PulseAudioServer* server = [] {
    auto* s = new qox_test::PulseAudioServer();
    if (!s->Start(&why)) {
      delete s;
      return static_cast<qox_test::PulseAudioServer*>(nullptr);
    }
    std::atexit([] { delete server; });
    return s;
  }();
  if (!server) state.SkipWithError(("no PulseAudio daemon: " + why).c_str());
  return server;
}

qox::structs::AudioParams Record(uint32_t rate, uint32_t channels) {
  qox::structs::AudioParams p;
  p.add_backends("alsa");
  p.set_samplerate(rate);
  p.set_channels(channels);
  p.set_sizeinframes(true);
  p.set_transmitrate(25);
  return p;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

void Report(benchmark::State& state, const std::vector<double>& ms, double periodMs) {
  state.counters["median_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["period_ms"] = periodMs;
  state.counters["samples"] = static_cast<double>(ms.size());
}

// Frames mode asks the device for BufferSize frames in two periods.
double PeriodMs(uint32_t rate, uint32_t channels) {
  return orvane_audio::ChunkBytes(rate, channels) / 2.0 * 1000.0 / rate;
}

void BM_CaptureToSend(benchmark::State& state) {
  if (!Pulse(state)) return;
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto channels = static_cast<uint32_t>(state.range(1));
  for (auto _ : state) {
    std::mutex mtx;
    std::vector<double> ms;
    auto record = Record(rate, channels);
    auto manager = orvane_audio::NewAudioManager("bench", record, [&](orvane_msgs::SampleMessage&, int64_t wall) {
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      std::lock_guard lock(mtx);
      ms.push_back((now - wall) / 1e6);
    });
    manager->StartCapture();
    qox_test::WaitFor(
        [&] {
          std::lock_guard lock(mtx);
          return ms.size() >= kSamples;
        },
        kTimeout);
    manager->StopCapture();
    Report(state, ms, PeriodMs(rate, channels));
  }
}
BENCHMARK(BM_CaptureToSend)->Args({16000, 1})->Args({48000, 2})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReceiveToPlay(benchmark::State& state) {
  if (!Pulse(state)) return;
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto channels = static_cast<uint32_t>(state.range(1));
  const double periodMs = PeriodMs(rate, channels);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> phase(0, periodMs);
  for (auto _ : state) {
    auto record = Record(rate, channels);
    auto manager = orvane_audio::NewAudioManager("bench", record, nullptr);
    manager->StartPlayback();
    // One chunk as a robot sends it: 40 ms, a single period's worth or less.
    const size_t frames = rate / 25;
    qox::data::AudioSamples chunk;
    auto* s = chunk.add_samples();
    s->set_data(std::string(frames * channels * 2, '\x10'));
    s->set_samplerate(rate);
    s->set_channels(channels);
    manager->SetDataAudioFrame(chunk);  // the first frame, which may retune the device
    std::vector<double> ms;
    const auto deadline = Clock::now() + kTimeout * 2;
    while (ms.size() < kSamples && Clock::now() < deadline) {
      while (manager->QueuedBytes() > 0 && Clock::now() < deadline) std::this_thread::yield();
      // Arrive at a random point of the device's period.
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase(random)));
      const auto t0 = Clock::now();
      const size_t queued = s->data().size();
      manager->SetDataAudioFrame(chunk);
      while (manager->QueuedBytes() >= queued && Clock::now() < deadline) std::this_thread::yield();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    manager->StopPlayback();
    Report(state, ms, periodMs);
  }
}
BENCHMARK(BM_ReceiveToPlay)->Args({16000, 1})->Args({48000, 2})->Iterations(1)->Unit(benchmark::kMillisecond);

// The manager's work per capture delivery of one period, without a device.
void BM_CutChunks(benchmark::State& state) {
  auto record = Record(16000, 1);
  int64_t sink = 0;
  auto manager = orvane_audio::NewAudioManager(
      "bench", record, [&](orvane_msgs::SampleMessage& sample, int64_t) { sink += sample.mTimestamp; });
  const std::vector<uint8_t> period(1280, 3);
  for (auto _ : state) manager->OnAudioReceived(640, period);
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1280);
}
BENCHMARK(BM_CutChunks);

}  // namespace
