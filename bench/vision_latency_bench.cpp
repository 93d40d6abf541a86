// Vision latency from a remote robot's camera to the host texture, on
// loopback, after the robot's encode: the robot (Debian's aiortc, the video
// robot of tests/fixtures/robots/rtc_aiortc_peer.py) stamps each VP8 frame right
// after encoding it and sends it to two receivers in the same run:
//   - the library: user-role modality manager, frame receiver, the sample
//     decoder with a registered texture (the path of a remote robot's
//     DataCallback), stamped when the picture is in the texture block;
//   - a plain aiortc receiver that decodes with PyAV into BGRA pictures.
// Arguments: width, height, how many milliseconds of every 33 ms frame the
// robot keeps its connection's thread busy (0: it encodes on a worker thread;
// 26: a robot encoding 720p on its network thread), and whether the robot's
// SCTP sender keeps aiortc's burst limit (0), under which it sends only as
// SACKs arrive, or sends what its congestion window allows (1).
// Counters: median, 90th and 99th percentile and maximum in milliseconds for
// both receivers over the frames after the first second, and the largest
// latency within the first second ("start"); the median and 99th percentile
// of when each whole frame had arrived, before its decode ("arrived"); the
// robot sends each frame to the two receivers in turns; and from the robot's SCTP state
// as each frame's work starts, per receiver: the share of frames that find
// chunks of earlier frames still unsent ("backlog") and the 90th percentile of
// their number, the median number of SACKs received per frame, the median
// congestion window, and the smallest receive window advertised.
// Not run in CI.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/robots/rtc_aiortc_peer.h"
#include "fixtures/robots/rtc_loopback_pair.h"
#include "orvane/sample_converter.h"
#include "orvane_perf/timestamp.h"
#include "orvane_transport/rtc/rtc_modality_manager.h"
#include "qox_structs.pb.h"

namespace {

using namespace std::chrono_literals;

const qox_test::LoopbackHome gHome;

constexpr auto kConnect = 30s;
// How long frames are measured once both receivers are served.
constexpr auto kMeasure = 20s;
// Frames of the first second are reported apart ("start").
constexpr int kStartFrames = 30;

struct Stats {
  double median = 0, p90 = 0, p99 = 0, max = 0, start = 0;
  size_t frames = 0;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

Stats Summarise(const std::vector<double>& ms) {
  Stats s;
  s.frames = ms.size();
  if (ms.size() <= static_cast<size_t>(kStartFrames)) return s;
  s.start = *std::max_element(ms.begin(), ms.begin() + kStartFrames);
  const std::vector<double> steady(ms.begin() + kStartFrames, ms.end());
  s.median = Percentile(steady, 0.5);
  s.p90 = Percentile(steady, 0.9);
  s.p99 = Percentile(steady, 0.99);
  s.max = *std::max_element(steady.begin(), steady.end());
  return s;
}

void Report(benchmark::State& state, const char* who, const Stats& s) {
  const std::string p(who);
  state.counters[p + "_median_ms"] = s.median;
  state.counters[p + "_p90_ms"] = s.p90;
  state.counters[p + "_p99_ms"] = s.p99;
  state.counters[p + "_max_ms"] = s.max;
  state.counters[p + "_start_ms"] = s.start;
  state.counters[p + "_frames"] = static_cast<double>(s.frames);
}

// The robot's SCTP trace, per receiver ("library", "plain").
void ReportTrace(benchmark::State& state, const std::filesystem::path& file) {
  struct Acc {
    size_t frames = 0, backlog = 0;
    std::vector<double> sacks, cwnd, queued;
    double minRwnd = -1;
  };
  std::map<std::string, Acc> acc;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    Acc& a = acc[j.value("receiver", "")];
    ++a.frames;
    if (j.value("queued", 0) > 0) ++a.backlog;
    a.sacks.push_back(j.value("sacks", 0));
    a.cwnd.push_back(j.value("cwnd", 0));
    a.queued.push_back(j.value("queued", 0));
    if (j["rwnd"].is_number()) {
      const double rwnd = j["rwnd"].get<double>();
      if (a.minRwnd < 0 || rwnd < a.minRwnd) a.minRwnd = rwnd;
    }
  }
  for (auto& [who, a] : acc) {
    if (who.empty() || a.frames == 0) continue;
    state.counters[who + "_backlog_share"] = static_cast<double>(a.backlog) / static_cast<double>(a.frames);
    state.counters[who + "_sacks_per_frame"] = Percentile(a.sacks, 0.5);
    state.counters[who + "_min_rwnd"] = a.minRwnd;
    state.counters[who + "_median_cwnd"] = Percentile(a.cwnd, 0.5);
    state.counters[who + "_p90_queued"] = Percentile(a.queued, 0.9);
  }
}

void BM_VisionLatency(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const int slowMs = static_cast<int>(state.range(2));
  const bool noBurstLimit = state.range(3) != 0;
  const std::filesystem::path plainOut = gHome.Dir() / ("plain-" + std::to_string(width) + "-" +
                                                        std::to_string(slowMs) + ".txt");
  const std::filesystem::path traceOut = gHome.Dir() / ("trace-" + std::to_string(width) + "-" +
                                                        std::to_string(slowMs) + ".jsonl");
  std::filesystem::remove(plainOut);
  std::filesystem::remove(traceOut);

  // The library's side: what a remote robot's DataCallback does with a frame.
  std::vector<uint8_t> block(static_cast<size_t>(width) * height * 4);
  orvane::TextureSlots textures;
  textures[0] = orvane_msgs::MemMappedTexture{block, 0};
  orvane::DataDecoder decoder(nullptr);
  std::mutex mutex;
  std::vector<double> ours, oursArrived;
  auto deliver = [&](const std::string& label, const orvane_msgs::Message& m) {
    if (label != "vision") return;
    const int64_t arrived = orvane_perf::GetTimestamp();
    qox::structs::DataMessage sample;
    if (!sample.ParseFromString(m.data())) return;
    if (decoder.Decode(sample, textures)) return;
    const double ms = static_cast<double>(orvane_perf::GetTimestamp() - sample.timestamp()) / 1e6;
    std::lock_guard lock(mutex);
    ours.push_back(ms);
    oursArrived.push_back(static_cast<double>(arrived - sample.timestamp()) / 1e6);
  };

  for (auto _ : state) {
    auto user = orvane_transport::RTCModalityManager::New();
    auto ntp = std::make_shared<orvane_perf::NTP>();
    ntp->Init("camera");
    if (user->SetupManager(2, {"motor"}, {"vision"}, ntp, "[]", deliver) != orvane_error::SuccessError())
      return state.SkipWithError("manager setup failed");
    qox_test::AiortcPeer robot;
    std::vector<std::string> extra = {"--video", std::to_string(width) + "x" + std::to_string(height),
                                      "--slow-ms", std::to_string(slowMs), "--plain-out", plainOut.string(),
                                      "--trace", traceOut.string()};
    if (noBurstLimit) extra.push_back("--no-burst-limit");
    if (!robot.Start(QOX_BINARY_DIR "/py_schema", false, extra)) return state.SkipWithError("robot did not start");
    robot.Attach(user);
    if (!orvane_error::IsSuccess(user->StartManager())) return state.SkipWithError("manager start failed");
    if (!qox_test::WaitUntil([&] { return user->Connected(); }, kConnect))
      return state.SkipWithError("no ICE pair with aiortc");
    if (!orvane_error::IsSuccess(user->OpenModality("vision", "reliable")))
      return state.SkipWithError("vision did not open");
    if (!robot.WaitFor("streaming", kConnect)) return state.SkipWithError("the robot never streamed");
    std::this_thread::sleep_for(kMeasure);
    user->CloseManager();
    robot.Kill();
  }

  std::vector<double> plain, plainArrived;
  std::ifstream in(plainOut);
  for (double ns, arrivedNs; in >> ns >> arrivedNs;) {
    plain.push_back(ns / 1e6);
    plainArrived.push_back(arrivedNs / 1e6);
  }
  std::lock_guard lock(mutex);
  Report(state, "lib", Summarise(ours));
  Report(state, "plain", Summarise(plain));
  // The same frames when the whole frame had arrived, before decoding: what
  // the connection took apart from the decoder.
  state.counters["lib_arrived_median_ms"] = Summarise(oursArrived).median;
  state.counters["lib_arrived_p99_ms"] = Summarise(oursArrived).p99;
  state.counters["plain_arrived_median_ms"] = Summarise(plainArrived).median;
  state.counters["plain_arrived_p99_ms"] = Summarise(plainArrived).p99;
  ReportTrace(state, traceOut);
}
BENCHMARK(BM_VisionLatency)
    ->Args({640, 480, 0, 0})
    ->Args({1280, 720, 0, 0})
    ->Args({640, 480, 26, 0})
    ->Args({1280, 720, 26, 0})
    ->Args({1280, 720, 0, 1})
    ->Args({1280, 720, 26, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
