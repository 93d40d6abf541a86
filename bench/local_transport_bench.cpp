// The local-network object stream and TCP transport.
//
// Encode/Decode: one Message value through the object stream, beside the
// schema's own protobuf encoding of the same record as the baseline (same
// record, same run). Sizes: a signalling message and a 1 MiB sample.
// Round trips on loopback, each beside a plain TCP echo of the same bytes in
// the same process: the runs alternate (project, baseline, baseline, project,
// ...) on warm connections, each pair gives one ratio (project time over
// baseline time), and the counters report the smallest and the median ratio.
//   TransportVsEcho: the local transport alone, a robot-side transport echoing.
//   ModalityVsEcho: through a user-side modality's send and receive loops and
//     its rings, read as the host reads it (a get with 5 tries).
//   ModalityScaling: the modality round trip with 1-32 modalities open, each
//     used in turn (time per round trip).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interleaved_pairs.h"
#include "plain_echo.h"
#include "orvane_transport/local/local_modality_manager.h"
#include "orvane_transport/local/local_transport.h"
#include "orvane_transport/local/object_stream.h"

namespace {

using orvane_msgs::Message;
using namespace orvane_transport;

Message MakeMessage(size_t dataBytes) {
  Message m;
  m.set_senderid("user-0123456789");
  m.set_receiverid("robot-0123456789");
  m.set_clienttype(2);
  m.set_action(11);
  m.set_data(std::string(dataBytes, 'd'));
  m.set_timestamp(1700000000000000000);
  m.set_coreversion("4.3.0");
  return m;
}

class NullSink : public StreamSink {
 public:
  orvane_error::Failure Write(std::span<const uint8_t> data) override {
    bytes += data.size();
    return orvane_error::Failure();
  }
  size_t bytes = 0;
};

// The definitions once, then the same value over and over.
class RepeatingSource : public StreamSource {
 public:
  RepeatingSource(std::string head, std::string value) : head_(std::move(head)), value_(std::move(value)) {}
  SourceRead Read(std::span<uint8_t> buf) override {
    const std::string& from = inHead_ ? head_ : value_;
    SourceRead r;
    r.count = std::min(buf.size(), from.size() - pos_);
    std::memcpy(buf.data(), from.data() + pos_, r.count);
    pos_ += r.count;
    if (pos_ == from.size()) {
      pos_ = 0;
      inHead_ = false;
    }
    return r;
  }

 private:
  std::string head_, value_;
  size_t pos_ = 0;
  bool inHead_ = true;
};

void BM_EncodeObjectStream(benchmark::State& state) {
  const Message m = MakeMessage(static_cast<size_t>(state.range(0)));
  NullSink sink;
  ObjectStreamWriter writer(sink);
  for (auto _ : state) benchmark::DoNotOptimize(writer.Write(m));
  state.SetBytesProcessed(static_cast<int64_t>(sink.bytes));
}
BENCHMARK(BM_EncodeObjectStream)->Arg(16)->Arg(1 << 20);

void BM_EncodeProtobufBaseline(benchmark::State& state) {
  const Message m = MakeMessage(static_cast<size_t>(state.range(0)));
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    m.SerializeToString(&out);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeProtobufBaseline)->Arg(16)->Arg(1 << 20);

void BM_DecodeObjectStream(benchmark::State& state) {
  const Message m = MakeMessage(static_cast<size_t>(state.range(0)));
  std::string head;
  AppendUnsigned(head, MessageDefinitionBody().size());
  head += MessageDefinitionBody();
  AppendUnsigned(head, ErrorDefinitionBody().size());
  head += ErrorDefinitionBody();
  std::string value;
  EncodeMessageValue(m, value);
  RepeatingSource source(head, value);
  ObjectStreamReader reader(source);
  for (auto _ : state) {
    Message got;
    if (reader.Read(got)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got.data().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_DecodeObjectStream)->Arg(16)->Arg(1 << 20);

void BM_DecodeProtobufBaseline(benchmark::State& state) {
  const std::string bytes = MakeMessage(static_cast<size_t>(state.range(0))).SerializeAsString();
  for (auto _ : state) {
    Message got;
    if (!got.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(got.data().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeProtobufBaseline)->Arg(16)->Arg(1 << 20);

using qox_bench::PlainEcho;

// Round trips per timed run: enough to dwarf the clock's cost, few enough
// that a pair's two runs see the same machine load.
constexpr int kTripsPerRun = 200;

// ---- the project's side (the baseline is a plain TCP echo) ----

// A robot-side transport that listens on a free port and echoes each message.
class TransportEcho {
 public:
  TransportEcho() {
    mRobot.OpenChannel(0, "");
    mEcho = std::thread([this] {
      if (!mRobot.WaitForPeer()) return;
      // A fresh record per message, as the modality loops read.
      for (;;) {
        Message m;
        if (mRobot.ReadMessage(m, 0) || mRobot.SendMessage(m)) break;
      }
    });
  }
  ~TransportEcho() {
    mRobot.CloseChannel();
    mEcho.join();
  }
  uint16_t Port() const { return mRobot.mPort; }

 private:
  LocalTransport mRobot{"listen", "reliable"};
  std::thread mEcho;
};

// Round trips: each run is the mean time per trip over kTripsPerRun trips.
void RunPairs(benchmark::State& state, const std::function<bool()>& project, const std::function<bool()>& baseline) {
  qox_bench::RunInterleavedPairs(state, qox_bench::MicrosPerTrip(project, kTripsPerRun),
                                 qox_bench::MicrosPerTrip(baseline, kTripsPerRun), "round trip failed");
}

void BM_TransportVsEcho(benchmark::State& state) {
  const Message m = MakeMessage(static_cast<size_t>(state.range(0)));
  std::string frame;
  EncodeMessageValue(m, frame);
  TransportEcho robot;
  LocalTransport user{"dial", "reliable"};
  if (user.OpenChannel(robot.Port(), "127.0.0.1")) {
    state.SkipWithError("no connection");
    return;
  }
  PlainEcho echo(frame.size());
  RunPairs(
      state,
      [&] {
        Message back;
        return !user.SendMessage(m) && !user.ReadMessage(back, 0);
      },
      [&] { return echo.RoundTrip(); });
  user.CloseChannel();
}
BENCHMARK(BM_TransportVsEcho)->Arg(16)->Arg(64 << 10)->Iterations(30)->UseRealTime();

// A user-side manager with `count` modalities open, each to its own echo.
struct Modalities {
  explicit Modalities(int count) {
    manager.SetupManager(orvane_common::ClientTypeUser, {}, {}, nullptr);
    for (int i = 0; i < count; ++i) {
      robots.push_back(std::make_unique<TransportEcho>());
      names.push_back("m" + std::to_string(i));
      if (manager.OpenModality(names.back(), "reliable", robots.back()->Port(), "127.0.0.1")) ok = false;
    }
  }
  ~Modalities() { manager.CloseManager(); }
  // One message out and its echo back, read as the client API reads it.
  bool RoundTrip(const std::string& name, const Message& m) {
    if (manager.SetModality(name, m)) return false;
    for (int looks = 0; looks < 1000; ++looks) {
      auto [got, err] = manager.GetModality(name, 5);
      if (got) return true;
    }
    return false;
  }
  LocalModalityManager manager;
  std::vector<std::unique_ptr<TransportEcho>> robots;
  std::vector<std::string> names;
  bool ok = true;
};

void BM_ModalityVsEcho(benchmark::State& state) {
  const Message m = MakeMessage(static_cast<size_t>(state.range(0)));
  std::string frame;
  EncodeMessageValue(m, frame);
  Modalities open(1);
  if (!open.ok) {
    state.SkipWithError("no connection");
    return;
  }
  PlainEcho echo(frame.size());
  RunPairs(state, [&] { return open.RoundTrip(open.names[0], m); }, [&] { return echo.RoundTrip(); });
}
BENCHMARK(BM_ModalityVsEcho)->Arg(16)->Arg(64 << 10)->Iterations(30)->UseRealTime();

void BM_ModalityScaling(benchmark::State& state) {
  const Message m = MakeMessage(16);
  Modalities open(static_cast<int>(state.range(0)));
  if (!open.ok) {
    state.SkipWithError("no connection");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    if (!open.RoundTrip(open.names[next], m)) {
      state.SkipWithError("round trip failed");
      break;
    }
    next = (next + 1) % open.names.size();
  }
  state.counters["modalities"] = static_cast<double>(open.names.size());
}
BENCHMARK(BM_ModalityScaling)->RangeMultiplier(2)->Range(1, 32)->UseRealTime();

}  // namespace
