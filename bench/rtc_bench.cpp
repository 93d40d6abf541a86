// WebRTC data channels with the library's framing against the same webrtcbin
// pair carrying raw bytes, side by side in one run:
//   - throughput of 60,000-byte messages and of split 64 KiB-1 MiB messages
//     (Framed/* against Raw/*, payload bytes per second);
//   - one-way latency of 100-byte messages, median and 99th percentile
//     (timestamps in the message, both ends in this process);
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/rtc_loopback_relay.h"
#include "fixtures/rtc_test_support.h"
#include "orvane_perf/timestamp.h"
#include "orvane_transport/data_channel.h"
#include "orvane_transport/framing.h"
#include "orvane_transport/rtc_modality_manager.h"
#include "orvane_transport/rtc_peer.h"

namespace {

using namespace std::chrono_literals;
using orvane_msgs::Message;
using orvane_transport::kMaxBufferedAmount;
using orvane_transport::kPartBytes;

// Pause before retrying a send the buffer bound refused.
constexpr auto kBackoff = 200us;
// Bytes sent per benchmark round: enough for many round trips of the stack.
constexpr std::size_t kRoundBytes = 24u << 20;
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
    robot->SetupManager(1, {"vision"}, {}, nullptr, "[]", [this](const std::string&, const Message& m) {
      received.Add(m.data().size(), m.timestamp());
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
  std::shared_ptr<orvane_transport::RtcPeer> a;
  std::shared_ptr<orvane_transport::RtcPeer> b;
  std::shared_ptr<orvane_transport::RtcDataChannel> out;
  std::shared_ptr<orvane_transport::RtcDataChannel> in;
  orvane_transport::RtcQueue<std::string> toB{64};
  orvane_transport::RtcQueue<std::string> toA{64};
  std::vector<std::thread> pumps;
  std::atomic<bool> connected{false};
  Counter received;

  RawPair() {
    orvane_transport::RtcPeerConfig config;
    config.localAddresses = {"127.0.0.1"};
    orvane_transport::RtcPeer::Callbacks ca;
    ca.onIceCandidate = [this](std::string line) { toB.PushNoWait(std::move(line)); };
    ca.onConnectionState = [this](orvane_transport::PeerConnectionState s) {
      if (s == orvane_transport::PeerConnectionState::Connected) connected = true;
    };
    orvane_transport::RtcPeer::Callbacks cb;
    cb.onIceCandidate = [this](std::string line) { toA.PushNoWait(std::move(line)); };
    cb.onDataChannel = [this](std::shared_ptr<orvane_transport::RtcDataChannel> channel) {
      orvane_transport::RtcDataChannel::Handlers h;
      h.onMessage = [this](const orvane_transport::Payload& p, int64_t) {
        received.Add(p.bytes.size(), ReadStamp(p.bytes));
      };
      channel->Start("raw:in", [h] { return h; });
      in = std::move(channel);
    };
    a = orvane_transport::RtcPeer::Create(config, ca).first;
    b = orvane_transport::RtcPeer::Create(config, cb).first;
    a->CreateDataChannel("raw", out);
    out->Start("raw:out", nullptr);
    pumps.emplace_back([this] {
      while (auto line = toB.Pop()) b->AddIceCandidate(*line);
    });
    pumps.emplace_back([this] {
      while (auto line = toA.Pop()) a->AddIceCandidate(*line);
    });
    orvane_transport::SessionDescription offer;
    orvane_transport::SessionDescription answer;
    a->CreateOffer(offer);
    a->SetLocalDescription(offer);
    b->SetRemoteDescription(offer);
    b->CreateAnswer(answer);
    b->SetLocalDescription(answer);
    a->SetRemoteDescription(answer);
    qox_test::WaitUntil([&] { return connected.load() && out->ReadyState() == orvane_transport::DataChannelState::Open; },
                        kWait);
  }
  ~RawPair() {
    toA.Close();
    toB.Close();
    for (auto& t : pumps) t.join();
    if (out) out->Stop();
    a->Close();
    b->Close();
    if (in) in->Stop();
  }

  // One payload, cut into pieces of the framing's part size, as the library
  // would carry it without its headers.
  void Send(const std::string& payload, bool stamp) {
    for (std::size_t offset = 0; offset < payload.size(); offset += kPartBytes) {
      std::string piece = payload.substr(offset, kPartBytes);
      if (stamp) {
        const int64_t now = orvane_perf::GetTimestamp();
        std::memcpy(piece.data(), &now, sizeof now);
      }
      for (;;) {
        if (out->BufferedAmount() + piece.size() <= kMaxBufferedAmount && out->Send(piece).empty()) break;
        std::this_thread::sleep_for(kBackoff);
      }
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

template <typename Pair>
void Throughput(benchmark::State& state, Pair& pair) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string payload = qox_test::Pattern(size, 7);
  const std::size_t count = std::max<std::size_t>(1, kRoundBytes / size);
  for (auto _ : state) {
    const uint64_t target = pair.received.bytes.load() + count * size;
    for (std::size_t i = 0; i < count; ++i) pair.Send(payload, false);
    if (!pair.received.WaitBytes(target)) state.SkipWithError("messages did not arrive");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
}

void BM_FramedThroughput(benchmark::State& state) { Throughput(state, Framed()); }
void BM_RawThroughput(benchmark::State& state) { Throughput(state, Raw()); }
// 60,000 bytes travel whole; 64 KiB and more are split.
BENCHMARK(BM_FramedThroughput)->Arg(60000)->Arg(65536)->Arg(262144)->Arg(1048576)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawThroughput)->Arg(60000)->Arg(65536)->Arg(262144)->Arg(1048576)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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
