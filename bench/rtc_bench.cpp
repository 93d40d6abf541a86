// WebRTC data channels with the library's framing against the same webrtcbin
// pair carrying raw bytes, side by side in one run:
//   - throughput of 60,000-byte messages and of split 64 KiB-1 MiB messages,
//     framed and raw rounds interleaved on warm connections, as the min and
//     median of the framed/raw ratio per pair;
//   - one-way latency of 100-byte messages, median and 99th percentile
//     (timestamps in the message, both ends in this process);
//   - one, two and four robots at once: threads, memory and CPU per robot;
//   - splitting and reassembling a 6.5 MB frame in memory against a memcpy
//     of the same bytes.
// Both pairs run on 127.0.0.1 with the same stack settings and the same
// send-buffer bound; a send refused by the bound is retried after a pause.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/cloud/rtc_loopback_relay.h"
#include "fixtures/common/process_stats.h"
#include "fixtures/robots/rtc_loopback_pair.h"
#include "interleaved_pairs.h"
#include "rtc_raw_pair.h"
#include "orvane_perf/timestamp.h"
#include "orvane_transport/rtc/data_channel.h"
#include "orvane_transport/rtc/framing.h"
#include "orvane_transport/rtc/rtc_modality_manager.h"
#include "orvane_transport/rtc/rtc_peer.h"

namespace {

using namespace std::chrono_literals;
using orvane_msgs::Message;
using orvane_transport::kPartBytes;

// Pause before retrying a send the buffer bound refused.
constexpr auto kBackoff = 200us;
constexpr auto kWait = 60s;

// What the receiving end saw: payload bytes, messages, and latency samples.
struct Counter {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> messages{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int64_t> latencies;
  bool recordLatency = false;

  void Add(std::size_t n, int64_t sentAt) {
    bytes += n;
    ++messages;
    if (sentAt > 0) {
      const int64_t lag = orvane_perf::GetTimestamp() - sentAt;
      std::lock_guard lock(mutex);
      if (recordLatency) latencies.push_back(lag);
    }
    changed.notify_all();
  }
  bool WaitBytes(uint64_t target) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return bytes.load() >= target; });
  }
  bool WaitMessages(uint64_t target) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return messages.load() >= target; });
  }
};

int64_t ReadStamp(std::string_view bytes) {
  int64_t t = 0;
  if (bytes.size() >= sizeof t) std::memcpy(&t, bytes.data(), sizeof t);
  return t;
}

// The library's managers, user to robot on "vision".
struct FramedPair {
  std::shared_ptr<orvane_transport::RTCModalityManager> user;
  std::shared_ptr<orvane_transport::RTCModalityManager> robot;
  std::unique_ptr<qox_test::RtcLoopbackRelay> relay;
  Counter received;

  FramedPair() {
    orvane_transport::RTCOptions options;
    options.iceLocalAddresses = std::vector<std::string>{"127.0.0.1"};
    user = orvane_transport::RTCModalityManager::New(options);
    robot = orvane_transport::RTCModalityManager::New(options);
    user->SetupManager(2, {"vision"}, {}, nullptr, "[]", nullptr);
    // The delivery form the session uses: Data parsed where it arrived.
    robot->SetupManager(1, {"vision"}, {}, nullptr, "[]",
                        [this](const std::string&, const Message& header, const orvane_transport::DataView& data) {
                          received.Add(data.size(), header.timestamp());
                        });
    relay = std::make_unique<qox_test::RtcLoopbackRelay>(user, robot);
    robot->StartManager();
    user->StartManager();
    qox_test::WaitUntil([&] { return user->Connected(); }, kWait);
    user->OpenModality("vision", "reliable");
    qox_test::WaitUntil([&] { return user->CheckOpen("vision", -1).first && robot->CheckOpen("vision", -1).first; },
                        kWait);
  }
  ~FramedPair() {
    user->CloseManager();
    robot->CloseManager();
    relay->Stop();
  }

  void Send(const std::string& payload, bool stamp) {
    for (;;) {
      Message m = qox_test::Sample(payload);
      if (stamp) m.set_timestamp(orvane_perf::GetTimestamp());
      auto e = user->SetModality("vision", m);
      if (e == nullptr) return;
      std::this_thread::sleep_for(kBackoff);  // 28: the send buffer is full
    }
  }
};

// The same stack without the library's framing: two peers, one data channel.
struct RawPair {
  Counter received;
  qox_bench::RawRtcPair link{[this](std::string_view bytes) { received.Add(bytes.size(), ReadStamp(bytes)); }};

  // One payload, cut into pieces of the framing's part size, as the library
  // would carry it without its headers.
  void Send(const std::string& payload, bool stamp) {
    for (std::size_t offset = 0; offset < payload.size(); offset += kPartBytes) {
      std::string piece = payload.substr(offset, kPartBytes);
      if (stamp) {
        const int64_t now = orvane_perf::GetTimestamp();
        std::memcpy(piece.data(), &now, sizeof now);
      }
      link.Send(std::move(piece));
    }
  }
};

FramedPair& Framed() {
  static auto* pair = new FramedPair();  // one connection for every framed benchmark
  return *pair;
}
RawPair& Raw() {
  static auto* pair = new RawPair();
  return *pair;
}

// Bytes per round of a framed/raw pair: a few hundred messages, long enough
// to fill the stack's pipeline, short enough for many pairs in one run.
constexpr std::size_t kPairRoundBytes = 8u << 20;

// Seconds for one round of `count` messages of `payload` to arrive.
template <typename Pair>
double Round(Pair& pair, const std::string& payload, std::size_t count) {
  const uint64_t target = pair.received.bytes.load() + count * payload.size();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) pair.Send(payload, false);
  if (!pair.received.WaitBytes(target)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Rounds of `count` messages on two pairs, interleaved (see
// interleaved_pairs.h); every pair of rounds gives the ratio of the subject's
// throughput to the baseline's (framed against raw, 1.0: the framing costs
// nothing).
template <typename Subject, typename Baseline>
void RunPairs(benchmark::State& state, Subject& subject, Baseline& baseline) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string payload = qox_test::Pattern(size, 7);
  const std::size_t count = std::max<std::size_t>(1, kPairRoundBytes / size);
  auto roundOf = [&](auto& pair) -> qox_bench::SideRun {
    return [p = &pair, &payload, count]() -> std::optional<double> {
      const double seconds = Round(*p, payload, count);
      if (seconds < 0) return std::nullopt;
      return seconds * 1000;
    };
  };
  qox_bench::RunInterleavedPairs(state, roundOf(subject), roundOf(baseline), "messages did not arrive",
                                 qox_bench::PairRatio::kSpeed, "ms");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size * 2));
}

void BM_FramedVsRaw(benchmark::State& state) { RunPairs(state, Framed(), Raw()); }
// 60,000 bytes travel whole; 64 KiB and more are split.
BENCHMARK(BM_FramedVsRaw)->Arg(60000)->Arg(65536)->Arg(262144)->Arg(1048576)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// The control for the row above: the raw pair against a second raw pair, so
// the spread of identical sides shows how far the machine and the stack alone
// move a pair's ratio.
void BM_RawVsRaw(benchmark::State& state) {
  static auto* second = new RawPair();
  RunPairs(state, Raw(), *second);
}
BENCHMARK(BM_RawVsRaw)->Arg(60000)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// Several robots at once: N framed connections (one per robot) made side by
// side, each carrying 60,000-byte messages at the same time. Reported per
// robot: the threads and resident memory its connection added, the CPU time
// its traffic cost, and its throughput while all of them send.
void BM_RobotsAtOnce(benchmark::State& state) {
  const int robots = static_cast<int>(state.range(0));
  constexpr std::size_t kSize = 60000;
  const std::string payload = qox_test::Pattern(kSize, 5);
  const std::size_t count = std::max<std::size_t>(1, kPairRoundBytes / kSize / 2);
  const std::size_t threadsBefore = qox_test::ThreadCount();
  const std::size_t memoryBefore = qox_test::ResidentBytes();
  std::vector<std::unique_ptr<FramedPair>> pairs;
  for (int i = 0; i < robots; ++i) pairs.push_back(std::make_unique<FramedPair>());
  for (auto& pair : pairs) Round(*pair, payload, 1);  // warm
  const double threads = static_cast<double>(qox_test::ThreadCount() - threadsBefore) / robots;
  const double memory = static_cast<double>(qox_test::ResidentBytes() - memoryBefore) / robots;
  double cpuSeconds = 0;
  double wallSeconds = 0;
  for (auto _ : state) {
    const std::clock_t cpuStart = std::clock();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    std::atomic<bool> ok{true};
    for (auto& pair : pairs)
      senders.emplace_back([&, p = pair.get()] {
        if (Round(*p, payload, count) < 0) ok = false;
      });
    for (auto& t : senders) t.join();
    wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpuSeconds += static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    if (!ok) state.SkipWithError("messages did not arrive");
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["threads_per_robot"] = threads;
  state.counters["rss_MiB_per_robot"] = memory / (1 << 20);
  state.counters["cpu_ms_per_robot_round"] = cpuSeconds * 1000 / rounds / robots;
  state.counters["MBps_per_robot"] = static_cast<double>(count * kSize) * rounds / wallSeconds / 1e6;
  for (auto& pair : pairs) pair.reset();
}
BENCHMARK(BM_RobotsAtOnce)->Arg(1)->Arg(2)->Arg(4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

template <typename Pair>
void Latency(benchmark::State& state, Pair& pair) {
  const std::string payload(100, 'l');
  {
    std::lock_guard lock(pair.received.mutex);
    pair.received.latencies.clear();
    pair.received.recordLatency = true;
  }
  for (auto _ : state) {
    const uint64_t target = pair.received.messages.load() + 1;
    pair.Send(payload, true);
    if (!pair.received.WaitMessages(target)) state.SkipWithError("message did not arrive");
  }
  std::vector<int64_t> lags;
  {
    std::lock_guard lock(pair.received.mutex);
    pair.received.recordLatency = false;
    lags.swap(pair.received.latencies);
  }
  if (lags.empty()) return;
  std::sort(lags.begin(), lags.end());
  state.counters["median_us"] = static_cast<double>(lags[lags.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(lags[std::min(lags.size() - 1, lags.size() * 99 / 100)]) / 1000.0;
}

void BM_FramedLatency100(benchmark::State& state) { Latency(state, Framed()); }
void BM_RawLatency100(benchmark::State& state) { Latency(state, Raw()); }
BENCHMARK(BM_FramedLatency100)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawLatency100)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// In memory: the largest frame split into its parts and put back together.
constexpr std::size_t kFrameData = orvane_transport::kMaxFrameBytes - 200;

void BM_SplitReassemble(benchmark::State& state) {
  Message whole = qox_test::Sample(qox_test::Pattern(kFrameData, 3));
  whole.set_framecount(1);
  std::string serialized;  // the sender's serialization is not the framing's work
  whole.SerializeToString(&serialized);
  std::size_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    orvane_transport::FrameReceiver receiver(
        "vision", nullptr, [&](Message&& m, int64_t) { delivered += m.data().size(); }, nullptr);
    state.ResumeTiming();
    orvane_transport::PartWriter writer(whole, serialized);
    for (std::size_t i = 0; i < writer.Count(); ++i) {
      auto part = std::make_shared<std::string>();
      writer.Build(i, *part);
      std::string_view view(*part);
      receiver.OnMessage(orvane_transport::Payload{std::move(part), view}, 0);
    }
  }
  if (delivered != state.iterations() * kFrameData) state.SkipWithError("frames lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * serialized.size()));
}
BENCHMARK(BM_SplitReassemble)->Unit(benchmark::kMillisecond);

// Baselines: one copy of the same bytes into a buffer that exists, and into a
// fresh one (what any receiver that keeps the bytes pays).
void BM_MemcpyFrame(benchmark::State& state) {
  const std::string source = qox_test::Pattern(orvane_transport::kMaxFrameBytes, 3);
  std::string target(source.size(), '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond);

void BM_CopyFrameIntoNewBuffer(benchmark::State& state) {
  const std::string source = qox_test::Pattern(orvane_transport::kMaxFrameBytes, 3);
  for (auto _ : state) {
    std::string target(source);
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_CopyFrameIntoNewBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
