// A remote robot end to end through the exported C functions, loaded with
// dlopen as a host does: the fake cloud relays the signalling to a robot peer
// process that answers in the WebRTC robot role, sends proprioception and
// video and records the motor samples it receives.
#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/wait.h"
#include "fixtures/cloud_fixture.h"
#include "fixtures/rtc_robot_fixture.h"
#include "fixtures/smtp_fixture.h"
#include "host_library.h"
#include "host_schema.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::AsCMessage;
using nlohmann::json;

constexpr char kRobotId[] = "r-1";
constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kMotorType = 7;
// Raw first frame, first coded frame (makes the decoder), then written frames.
constexpr int kVideoFrames = 5;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  return qox_test::WaitUntil(done, timeout);
}

// Threads of robot sessions and their peer connections.
int SessionThreads() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    for (const char* prefix : {"rr:", "rtc:", "dc:"})
      if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

struct Answer {
  bool success = false;
  int64_t code = -1;
  std::string text;
};

class RemoteExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    schema = new host::HostSchema(host::SchemaDir());
    lib = new host::HostLibrary(QOX_LIBRARY_PATH);
  }
  void TearDown() override { lib->CloseClientInterfaceGo(); }

  void Start(json behaviour = json::object(), json settings = json::object()) {
    json robot = {{"robot_id", kRobotId},
                  {"name", "Sim"},
                  {"robot_state", {{"available", true}, {"NetworkMode", "remote"}}},
                  {"robot_config",
                   {{"input_modalities", {"motor"}}, {"output_modalities", {"proprioception", "vision"}}}}};
    ASSERT_TRUE(cloud_.Start(
        {.dir = home_.path() / "cloud", .script = {{"robots", {robot}}, {"behaviour", behaviour}}}));
    json all = {{"ice_local_addresses", {"127.0.0.1"}}, {"disconnect_reply_wait_ms", 2000}};
    all.update(settings);
    qox_test::WriteCloudSettings(home_.path(), cloud_, all);
    ASSERT_TRUE(robot_.Start(home_.path() / "robot", kRobotId, {"--workspace-after", "5"}));

    Expect(Call(lib->SetupGo, "qox.sdk.SetupClientProto", "logDir: 'remote' audio_params { Backends: 'notinternal' }"),
           true, 0);
    Expect(Call(lib->LoginUserGo, "qox.sdk.LoginProto", "username: 'ann@example.test' password: 's3cret'"), true, 0);
    std::string request = schema->Encode("qox.sdk.GetRobotsProtoRequest", "getRemote: true");
    auto robots = schema->Decode("qox.sdk.GetRobotsProtoReply", lib->GetRobotsGo(AsCMessage(request)));
    ASSERT_NE(robots, nullptr);
    ASSERT_EQ(host::Count(*robots, "robots"), 1);
  }

  static Answer Read(CMessage m) {
    auto reply = schema->Decode("qox.common.Error", m);
    if (!reply) return {false, -1, "reply did not parse"};
    return {host::GetBool(*reply, "Success"), host::GetInt(*reply, "Code"), host::GetString(*reply, "Description")};
  }
  static Answer Call(CMessage (*fn)(CMessage), const char* type, const std::string& text) {
    std::string bytes = schema->Encode(type, text);
    return Read(fn(AsCMessage(bytes)));
  }
  static void Expect(const Answer& a, bool success, int64_t code) {
    EXPECT_EQ(a.success, success) << a.code << " " << a.text;
    EXPECT_EQ(a.code, code) << a.text;
  }
  Answer Connect() {
    return Call(lib->ConnectGo, "qox.sdk.ChosenRobotProto",
                "chosenOne { robot_id: 'r-1' robot_state { available: true NetworkMode: 'remote' } }");
  }
  Answer Open(const std::string& name) {
    std::string bytes = schema->Encode("qox.sdk.OpenModalityProto", "modalityName: '" + name + "' fps: 30");
    return Read(lib->OpenModalityGo(kRobotId, AsCMessage(bytes)));
  }

  static inline host::HostSchema* schema = nullptr;
  static inline host::HostLibrary* lib = nullptr;
  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  qox_test::RobotPeer robot_;
  // Written by the library until the robot is disconnected (TearDown at the latest).
  std::vector<uint8_t> texture_ = std::vector<uint8_t>(kWidth * kHeight * 4, 0);
};

TEST_F(RemoteExportsTest, ConnectOpenExchangeCloseAndDisconnect) {
  Start();
  Expect(Connect(), true, 0);
  for (const char* name : {"motor", "proprioception", "vision"}) {
    SCOPED_TRACE(name);
    Expect(Open(name), true, 0);
  }
  Expect(Read(lib->UpdateTextureGo(kRobotId, 0, texture_.data(), static_cast<unsigned>(texture_.size()), 0)), true, 0);

  // Proprioception through GetModalityGo.
  ASSERT_TRUE(WaitUntil([&] {
    auto reply = schema->Decode("qox.sdk.GetModalityProto", lib->GetModalityGo(kRobotId, "proprioception", 0));
    return reply && host::GetBool(*reply, "error.Success") && host::GetInt(*reply, "sample.data_type") == 9;
  }));
  // Video frames arrive; the block is read only after the disconnect, since
  // nothing orders the decoder's writes with the host's reads.
  int frames = 0;
  ASSERT_TRUE(WaitUntil([&] {
    auto reply = schema->Decode("qox.sdk.GetModalityProto", lib->GetModalityGo(kRobotId, "vision", 0));
    if (reply && host::GetBool(*reply, "error.Success")) ++frames;
    return frames >= kVideoFrames;
  }));

  // A motor command reaches the robot.
  std::string motor = schema->Encode("qox.data.MotorSample", "RawJoints { Name: 'elbow' }");
  Answer sent;
  ASSERT_TRUE(WaitUntil([&] {
    sent = Read(lib->SetModalityGo(kRobotId, "motor", kMotorType, AsCMessage(motor)));
    return sent.success;
  })) << sent.text;
  // The host's command carries a joint; the session's own acknowledgements
  // are empty (no workspace yet) or carry only WorkspaceReceived (2 bytes).
  auto isHost = [](const json& d) { return d.value("size", 0) > 2; };
  auto isAck = [](const json& d) { return d.value("size", 0) <= 2 && d.value("workspace_received", false); };
  auto isEmpty = [](const json& d) { return d.value("size", -1) == 0; };
  ASSERT_TRUE(WaitUntil([&] {
    auto data = robot_.Data("motor");
    return std::any_of(data.begin(), data.end(), isHost) && std::any_of(data.begin(), data.end(), isAck);
  }));
  // Workspaces: empty motor samples until they arrive, then one acknowledgement.
  std::this_thread::sleep_for(200ms);
  auto data = robot_.Data("motor");
  EXPECT_EQ(std::count_if(data.begin(), data.end(), isHost), 1);
  EXPECT_EQ(std::count_if(data.begin(), data.end(), isAck), 1);
  EXPECT_GE(std::count_if(data.begin(), data.end(), isEmpty), 1);
  auto firstAck = std::find_if(data.begin(), data.end(), isAck);
  EXPECT_TRUE(std::none_of(firstAck, data.end(), isEmpty)) << "an empty motor sample after the acknowledgement";

  Expect(Read(lib->CloseModalityGo(kRobotId, "vision")), true, 0);
  Expect(Read(lib->DisconnectGo(kRobotId)), true, 0);
  EXPECT_EQ(cloud_.Messages(14).size(), 1u);
  // The frames after the first coded one were decoded into the host's block.
  EXPECT_TRUE(std::any_of(texture_.begin(), texture_.end(), [](uint8_t b) { return b != 0; }));
  // The robot is gone from the client.
  Expect(Read(lib->DisconnectGo(kRobotId)), false, 9);
  lib->CloseClientInterfaceGo();
  EXPECT_TRUE(WaitUntil([] { return SessionThreads() == 0; }, 15s));
}

TEST_F(RemoteExportsTest, StopCodeEndsTheAttemptsAndReleasesTheSession) {
  Start({{"9", {{{"kind", "fail"}, {"code", 44}, {"text", "Robot is busy"}}}}});
  const Answer a = Connect();
  Expect(a, false, 44);
  EXPECT_EQ(a.text, "Robot is busy");
  EXPECT_EQ(cloud_.Messages(9).size(), 1u);
  EXPECT_TRUE(WaitUntil([] { return SessionThreads() == 0; }, 15s));
}

TEST_F(RemoteExportsTest, CloseClientInterfaceDisconnectsAConnectedRobot) {
  Start();
  Expect(Connect(), true, 0);
  Expect(Open("motor"), true, 0);
  lib->CloseClientInterfaceGo();
  EXPECT_EQ(cloud_.Messages(14).size(), 1u);
  EXPECT_TRUE(WaitUntil([] { return SessionThreads() == 0; }, 15s));
}

}  // namespace
