// The local-network object stream and TCP transport.
//
// Encode/Decode: one Message value through the object stream, beside the
// schema's own protobuf encoding of the same record as the baseline (same
// record, same run). Sizes: a signalling message and a 1 MiB sample.
// RoundTrip: a message sent from a dialled transport to a listening one and
// back over loopback; Throughput: 1 MiB messages one way.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>

#include "orvane_transport/local_transport.h"
#include "orvane_transport/object_stream.h"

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
  std::optional<std::string> Write(std::span<const uint8_t> data) override {
    bytes += data.size();
    return std::nullopt;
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

// A listening transport and a dialled one, connected on loopback.
struct Pair {
  LocalTransport robot{"listen", "reliable"};
  LocalTransport user{"dial", "reliable"};
  bool Open() {
    if (robot.OpenChannel(0, "") || user.OpenChannel(robot.Port, "127.0.0.1")) return false;
    for (int i = 0; i < 5000 && !robot.IsConnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return robot.IsConnected();
  }
};

void BM_LoopbackRoundTrip(benchmark::State& state) {
  Pair p;
  if (!p.Open()) {
    state.SkipWithError("no connection");
    return;
  }
  const Message m = MakeMessage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Message there, back;
    if (p.user.SendMessage(m) || p.robot.ReadMessage(there, 0) || p.robot.SendMessage(there) ||
        p.user.ReadMessage(back, 0)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_LoopbackRoundTrip)->Arg(16)->Arg(64 << 10)->UseRealTime();

void BM_LoopbackThroughput(benchmark::State& state) {
  Pair p;
  if (!p.Open()) {
    state.SkipWithError("no connection");
    return;
  }
  const Message m = MakeMessage(1 << 20);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    Message got;
    while (!stop.load() && !p.robot.ReadMessage(got, 0)) {
    }
  });
  for (auto _ : state)
    if (p.user.SendMessage(m)) state.SkipWithError("send failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.data().size()));
  stop.store(true);
  p.user.CloseChannel();  // ends the reader's pending read
  reader.join();
}
BENCHMARK(BM_LoopbackThroughput)->UseRealTime();

}  // namespace
