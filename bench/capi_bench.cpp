// Call overhead of the ring exports and the cost of wrapping and serializing a
// large message, each beside a plain baseline; a local robot's round trip
// through the exports beside a plain TCP echo of the same bytes; and a remote
// robot's motor command through the exports beside the same bytes on a raw
// WebRTC data channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "interleaved_pairs.h"
#include "plain_echo.h"
#include "rtc_raw_pair.h"
#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/hub/local_http_fixture.h"
#include "fixtures/robots/local_peer.h"
#include "fixtures/robots/rtc_robot_fixture.h"
#include "orvane/robot_local.h"
#include "orvane_perf/timestamp.h"
#include "orvane_transport/rtc/framing.h"
#include "orvane_error/error.h"
#include "qox_client.h"
#include "qox_client_sdk.pb.h"
#include "qox_data_motor.pb.h"
#include "qox_messages.pb.h"

using orvane_error::Code;

namespace {

long maxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void SetupClient() {
  static bool done = [] {
    const auto home = std::filesystem::temp_directory_path() / "qox-bench-home";
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    SetupGo(CMessage{0, nullptr});
    return true;
  }();
  (void)done;
}

// Refusal path: set up, not logged in. Memory must stay flat however long it runs.
void BM_SetModalityGoRefused(benchmark::State& state) {
  SetupClient();
  char payload[64] = {};
  const long before = maxRssKb();
  for (auto _ : state) {
    CMessage r = SetModalityGo("robot", "motor", 7, CMessage{sizeof payload, payload});
    benchmark::DoNotOptimize(r.data);
  }
  state.counters["rss_growth_kb"] = static_cast<double>(maxRssKb() - before);
}
BENCHMARK(BM_SetModalityGoRefused)->Iterations(1'000'000);

void BM_GetModalityGoRefused(benchmark::State& state) {
  SetupClient();
  const long before = maxRssKb();
  for (auto _ : state) {
    CMessage r = GetModalityGo("robot", "vision", 0);
    benchmark::DoNotOptimize(r.data);
  }
  state.counters["rss_growth_kb"] = static_cast<double>(maxRssKb() - before);
}
BENCHMARK(BM_GetModalityGoRefused)->Iterations(1'000'000);

constexpr size_t kPayload = 1 << 20;

// Baseline: one plain copy of the payload.
void BM_Memcpy1MB(benchmark::State& state) {
  std::string src(kPayload, 'x');
  std::string dst(kPayload, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kPayload);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_Memcpy1MB);

// WrapError + serialize an OrvaneMessage with a 1 MB payload into a C block,
// as the exports do. Should cost about one memcpy of the payload.
void BM_WrapAndSerialize1MB(benchmark::State& state) {
  qox::message::OrvaneMessage m;
  m.set_data(std::string(kPayload, 'x'));
  m.set_action(11);
  auto* block = static_cast<uint8_t*>(std::malloc(kPayload + 256));
  for (auto _ : state) {
    *m.mutable_error() =
        *orvane_error::WrapError(Code::SendFailed, orvane_error::WrapCustom(Code::RobotNotListed, "send failed"));
    const size_t size = m.ByteSizeLong();
    m.SerializeWithCachedSizesToArray(block);
    benchmark::DoNotOptimize(block);
    benchmark::DoNotOptimize(size);
  }
  std::free(block);
  state.SetBytesProcessed(state.iterations() * kPayload);
}
BENCHMARK(BM_WrapAndSerialize1MB);

// ---- a local robot's round trip through the exports ----

using Clock = std::chrono::steady_clock;
using qox_bench::PlainEcho;
constexpr int kTripsPerRun = 200;
const char kLocalRobotId[] = "bench-lan";

using qox_bench::MicrosPerTrip;
using qox_bench::RunInterleavedPairs;
using qox_bench::SideRun;

// Round trips: each run is the mean time per trip over kTripsPerRun trips.
void RunPairs(benchmark::State& state, const std::function<bool()>& project, const std::function<bool()>& baseline) {
  RunInterleavedPairs(state, MicrosPerTrip(project, kTripsPerRun), MicrosPerTrip(baseline, kTripsPerRun),
                      "round trip failed");
}

template <typename T>
T Out(CMessage m) {
  T reply;
  reply.ParseFromArray(m.data, static_cast<int>(m.len));
  return reply;
}

CMessage In(const google::protobuf::Message& m, std::string& keep) {
  keep = m.SerializeAsString();
  return CMessage{keep.size(), keep.data()};
}

bool Succeeded(CMessage m) { return Out<qox::common::Error>(m).success(); }

// The host's path to a robot through the exports: set up, log in, list the
// robots of `networkMode`, connect to `robotId` and open "motor".
bool OpenMotor(const char* robotId, const std::string& networkMode) {
  std::string a, b, c, d, e;
  qox::sdk::SetupClientProto setup;
  setup.set_logdir("bench");
  setup.mutable_audio_params()->add_backends("notinternal");
  if (!Succeeded(SetupGo(In(setup, a)))) return false;
  qox::sdk::LoginProto login;
  login.set_username("bench@example.test");
  login.set_password("bench");
  if (!Succeeded(LoginUserGo(In(login, b)))) return false;
  qox::sdk::GetRobotsProtoRequest request;
  if (networkMode == "remote")
    request.set_getremote(true);
  else
    request.set_systrayrobot(true);
  GetRobotsGo(In(request, c));
  qox::sdk::ChosenRobotProto chosen;
  chosen.mutable_chosenone()->set_robot_id(robotId);
  chosen.mutable_chosenone()->mutable_robot_state()->set_available(true);
  chosen.mutable_chosenone()->mutable_robot_state()->set_networkmode(networkMode);
  if (!Succeeded(ConnectGo(In(chosen, d)))) return false;
  qox::sdk::OpenModalityProto open;
  open.set_modalityname("motor");
  return Succeeded(OpenModalityGo(robotId, In(open, e)));
}

// The fake cloud for the login, the companion hub listing one local robot,
// and a robot that echoes every modality message; connected, "motor" open.
// Its own HOME; the hub's fixed port is taken in turn with the tests.
class LocalRobotSession {
 public:
  bool Start() {
    if (mHome.path().empty()) return false;
    if (!mCloud.Start({.dir = mHome.path() / "cloud", .recordMessages = false})) return false;
    qox_test::WriteCloudSettings(mHome.path(), mCloud);
    mRobot.EchoModalities(true);
    if (!mRobot.StartOnOwnAddress(orvane::kLocalSupervisorPort)) return false;
    nlohmann::json robot = {
        {"robot_id", kLocalRobotId},
        {"name", "Bench"},
        {"robot_state", {{"available", true}, {"NetworkMode", "local"}, {"IP", mRobot.Address()}}},
        {"robot_config", {{"input_modalities", {"motor"}}, {"output_modalities", nlohmann::json::array()}}}};
    if (!mHub.Start({.port = qox_test::kHubPort,
                     .body = nlohmann::json{{"robots", {robot}}}.dump(),
                     .dir = mHome.path() / "hub"}))
      return false;

    return OpenMotor(kLocalRobotId, "local");
  }
  ~LocalRobotSession() {
    CloseClientInterfaceGo();
    mRobot.Stop();
  }

 private:
  qox_test::ScopedHome mHome;  // first made, last removed
  qox_test::PortLock mHubLock{qox_test::kHubPort};
  qox_test::CloudServer mCloud;
  qox_test::HttpServer mHub;
  qox_test::LocalRobotStub mRobot;
};

// A motor command out through SetModalityGo and its echo back through
// GetModalityGo(blocking=0), as a host polls for it.
void BM_LocalRoundTripExportsVsEcho(benchmark::State& state) {
  LocalRobotSession session;
  if (!session.Start()) {
    state.SkipWithError("local robot session did not start");
    return;
  }
  qox::data::MotorSample motor;
  motor.set_controlmode(qox::data::MotorSample::USE_DIRECT_JOINTS);
  // A small command: its wire size is a few bytes, the sample's message about 100.
  std::string payload = motor.SerializeAsString();
  // The baseline echoes what crosses the wire: the sample in its message.
  PlainEcho echo(payload.size() + 96);
  auto trip = [&] {
    if (!Succeeded(SetModalityGo(kLocalRobotId, "motor", qox::structs::DataMessage::MOTOR,
                                 CMessage{payload.size(), payload.data()})))
      return false;
    for (int looks = 0; looks < 1000; ++looks) {
      auto reply = Out<qox::sdk::GetModalityProto>(GetModalityGo(kLocalRobotId, "motor", 0));
      if (reply.error().success()) return true;
      if (reply.error().code() != 54) return false;
    }
    return false;
  };
  RunPairs(state, trip, [&] { return echo.RoundTrip(); });
}
BENCHMARK(BM_LocalRoundTripExportsVsEcho)->Iterations(30)->UseRealTime();

// ---- a remote robot's motor command through the exports ----

const char kRemoteRobotId[] = "bench-remote";
constexpr int kLatencyTripsPerRun = 200;
// How long one command may take to reach the robot before the run fails:
// far beyond any delivery on loopback, short enough to end a broken run.
constexpr int kReceiptTimeoutMs = 10000;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One-way latencies: each run is the median latency over kLatencyTripsPerRun
// trips.
void RunLatencyPairs(benchmark::State& state, const std::function<std::optional<double>()>& project,
                     const std::function<std::optional<double>()>& baseline) {
  auto medianOf = [](const std::function<std::optional<double>()>& trip) -> SideRun {
    return [&trip]() -> std::optional<double> {
      std::vector<double> us;
      for (int i = 0; i < kLatencyTripsPerRun; ++i) {
        auto t = trip();
        if (!t) return std::nullopt;
        us.push_back(*t);
      }
      return qox_bench::MedianOf(us);
    };
  };
  RunInterleavedPairs(state, medianOf(project), medianOf(baseline), "a command did not arrive");
}

// The fake cloud for the login and the signalling, and the remote robot peer
// (the library's robot role, in its own process) printing the moment each
// motor sample reaches it; connected, "motor" open.
class RemoteRobotSession {
 public:
  bool Start() {
    if (mHome.path().empty()) return false;
    nlohmann::json robot = {
        {"robot_id", kRemoteRobotId},
        {"name", "Bench"},
        {"robot_state", {{"available", true}, {"NetworkMode", "remote"}}},
        {"robot_config", {{"input_modalities", {"motor"}}, {"output_modalities", nlohmann::json::array()}}}};
    if (!mCloud.Start(
            {.dir = mHome.path() / "cloud", .script = {{"robots", {robot}}}, .recordMessages = false}))
      return false;
    qox_test::WriteCloudSettings(mHome.path(), mCloud, {{"ice_local_addresses", {"127.0.0.1"}}});
    if (!mRobot.Start(mHome.path() / "robot", kRemoteRobotId, {"--inputs", "motor", "--print-receipts", "1"}))
      return false;

    return OpenMotor(kRemoteRobotId, "remote");
  }
  // When the robot's next motor sample arrived (steady clock ns), or nothing.
  std::optional<int64_t> NextReceipt() {
    const auto line = mRobot.WaitForLine("RECEIVED motor ", kReceiptTimeoutMs);
    if (!line) return std::nullopt;
    return std::stoll(line->substr(line->rfind(' ') + 1));
  }
  ~RemoteRobotSession() {
    CloseClientInterfaceGo();
    mRobot.Stop();
  }

 private:
  qox_test::ScopedHome mHome;  // first made, last removed
  qox_test::CloudServer mCloud;
  qox_test::RobotPeer mRobot;
};

// One-way latency of a motor command: SetModalityGo on a connected remote
// robot until the robot's session hands the sample on; the baseline, the same
// number of bytes (the command as the framing puts it on the wire) from one
// webrtcbin peer to another in this process, until its receive callback.
void BM_RemoteMotorExportsVsRawChannel(benchmark::State& state) {
  RemoteRobotSession session;
  if (!session.Start()) return state.SkipWithError("remote robot session did not start");
  qox::data::MotorSample motor;
  motor.set_controlmode(qox::data::MotorSample::USE_DIRECT_JOINTS);
  std::string payload = motor.SerializeAsString();

  qox::structs::DataMessage sample;
  sample.set_data_type(qox::structs::DataMessage::MOTOR);
  sample.set_data(payload);
  sample.set_timestamp(orvane_perf::GetTimestamp());
  orvane_msgs::Message whole = qox_test::Sample(sample.SerializeAsString());
  whole.set_timestamp(orvane_perf::GetTimestamp());
  const std::string serialized = whole.SerializeAsString();
  std::string wire;
  if (!orvane_transport::PartWriter(whole, serialized).Build(0, wire) || wire.size() < sizeof(int64_t))
    return state.SkipWithError("no wire form");

  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<int64_t> rawReceipt;
  qox_bench::RawRtcPair raw([&](std::string_view) {
    const int64_t now = SteadyNs();
    std::lock_guard lock(mutex);
    rawReceipt = now;
    arrived.notify_all();
  });

  // The first commands wait for the robot's end of "motor" to open.
  const auto openBy = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (Succeeded(SetModalityGo(kRemoteRobotId, "motor", qox::structs::DataMessage::MOTOR,
                                CMessage{payload.size(), payload.data()})) &&
        session.NextReceipt())
      break;
    if (Clock::now() > openBy) return state.SkipWithError("the robot never received a command");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  auto exports = [&]() -> std::optional<double> {
    const int64_t sent = SteadyNs();
    if (!Succeeded(SetModalityGo(kRemoteRobotId, "motor", qox::structs::DataMessage::MOTOR,
                                 CMessage{payload.size(), payload.data()})))
      return std::nullopt;
    const auto receipt = session.NextReceipt();
    if (!receipt) return std::nullopt;
    return static_cast<double>(*receipt - sent) / 1000.0;
  };
  auto channel = [&]() -> std::optional<double> {
    std::unique_lock lock(mutex);
    rawReceipt.reset();
    lock.unlock();
    const int64_t sent = SteadyNs();
    raw.Send(wire);
    lock.lock();
    if (!arrived.wait_for(lock, std::chrono::milliseconds(kReceiptTimeoutMs), [&] { return rawReceipt.has_value(); }))
      return std::nullopt;
    return static_cast<double>(*rawReceipt - sent) / 1000.0;
  };
  RunLatencyPairs(state, exports, channel);
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_RemoteMotorExportsVsRawChannel)->Iterations(20)->UseRealTime();

}  // namespace
