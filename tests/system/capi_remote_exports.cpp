// A remote robot end to end through the exported C functions, loaded with
// dlopen as a host does: the fake cloud relays the signalling to a robot peer
// process that answers in the WebRTC robot role, sends proprioception and
// video and records the motor samples it receives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/common/wait.h"
#include "fixtures/host/host_answer.h"
#include "fixtures/host/host_library.h"
#include "fixtures/host/host_schema.h"
#include "fixtures/robots/rtc_robot_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::Answer;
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

// Open file descriptors of this process, pipes left out: the test's peer
// processes come and go with a pipe each.
int OpenDescriptors() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("pipe:", 0) != 0) ++n;
  }
  return n;
}

// Whether the library's log of this run (under HOME) holds the text.
bool RunLogHas(const fs::path& home, const std::string& text) {
  const fs::path logs = home / ".qox" / "Logs";
  if (!fs::exists(logs)) return false;
  for (const auto& entry : fs::recursive_directory_iterator(logs)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.find(text) != std::string::npos) return true;
  }
  return false;
}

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
    SetUpAndLogIn();
  }

  void SetUpAndLogIn() {
    Expect(Call(lib->SetupGo, "qox.sdk.SetupClientProto", "logDir: 'remote' audio_params { Backends: 'notinternal' }"),
           true, 0);
    Expect(Call(lib->LoginUserGo, "qox.sdk.LoginProto", "username: 'ann@example.test' password: 's3cret'"), true, 0);
    std::string request = schema->Encode("qox.sdk.GetRobotsProtoRequest", "getRemote: true");
    auto robots = schema->Decode("qox.sdk.GetRobotsProtoReply", lib->GetRobotsGo(AsCMessage(request)));
    ASSERT_NE(robots, nullptr);
    ASSERT_EQ(host::Count(*robots, "robots"), 1);
  }

  static Answer Read(CMessage m) { return host::ReadAnswer(*schema, m); }
  static Answer Call(CMessage (*fn)(CMessage), const char* type, const std::string& text) {
    return host::CallExport(*schema, fn, type, text);
  }
  static void Expect(const Answer& a, bool success, int64_t code) { host::ExpectAnswer(a, success, code); }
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

TEST_F(RemoteExportsTest, RepliesEchoingIdsAreValidUtf8) {
  Start();
  // Robot ids as a host may pass them, and the text each reply must carry.
  // (Ids inside requests never get this far: a request whose string fields
  // are not valid UTF-8 does not parse, code 12.)
  struct Id {
    std::string given, echoed;
  };
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  const Id ids[] = {{"r\xff", "r" + bad},
                    {"a\xc3", "a" + bad},                           // cut short
                    {"\xed\xa0\x80x", bad + bad + bad + "x"},        // a surrogate
                    {"\xc0\xaf", bad + bad},                          // overlong
                    {"\xf0\x9f\x98!", bad + "!"},                     // cut short, 4 bytes
                    {"caf\xc3\xa9", "caf\xc3\xa9"}};                  // valid: unchanged
  uint8_t block[16] = {};
  std::string motor = schema->Encode("qox.data.MotorSample", "");
  std::string open = schema->Encode("qox.sdk.OpenModalityProto", "modalityName: 'motor'");
  struct Export {
    const char* name;
    int64_t code;
    std::function<std::unique_ptr<google::protobuf::Message>(const std::string& id)> call;
  };
  auto error = [](CMessage m) { return schema->Decode("qox.common.Error", m); };
  const Export exports[] = {
      {"GetModalityGo", 21,
       [](const std::string& id) {
         auto reply = schema->Decode("qox.sdk.GetModalityProto", lib->GetModalityGo(id.c_str(), "vision", 0));
         return reply ? schema->Decode("qox.common.Error",
                                       reply->GetReflection()
                                           ->GetMessage(*reply, reply->GetDescriptor()->FindFieldByName("error"))
                                           .SerializeAsString())
                      : nullptr;
       }},
      {"SetModalityGo", 22,
       [&](const std::string& id) { return error(lib->SetModalityGo(id.c_str(), "motor", kMotorType, AsCMessage(motor))); }},
      {"UpdateTextureGo", 21,
       [&](const std::string& id) { return error(lib->UpdateTextureGo(id.c_str(), 0, block, sizeof block, 0)); }},
      {"OpenModalityGo", 5, [&](const std::string& id) { return error(lib->OpenModalityGo(id.c_str(), AsCMessage(open))); }},
      {"CloseModalityGo", 23, [&](const std::string& id) { return error(lib->CloseModalityGo(id.c_str(), "motor")); }},
      {"DisconnectGo", 9, [&](const std::string& id) { return error(lib->DisconnectGo(id.c_str())); }},
  };
  for (const Export& e : exports)
    for (const Id& id : ids) {
      SCOPED_TRACE(std::string(e.name) + " with id " + id.echoed);
      auto reply = e.call(id.given);
      ASSERT_NE(reply, nullptr) << "the reply does not parse";
      EXPECT_EQ(host::GetInt(*reply, "Code"), e.code);
      EXPECT_NE(host::GetString(*reply, "Description").find("Robot with id " + id.echoed + " "), std::string::npos)
          << host::GetString(*reply, "Description");
    }
}

TEST_F(RemoteExportsTest, KillingTheCloudMidSessionLeavesNoDescriptorOpen) {
  // A whole run with the cloud up, for the descriptors that stay open in any
  // process that ran one (GStreamer's, the log's mail-out and the like).
  Start(json::object(), {{"reconnect_interval_ms", 100}});
  Expect(Connect(), true, 0);
  Expect(Open("motor"), true, 0);
  Expect(Read(lib->DisconnectGo(kRobotId)), true, 0);
  lib->CloseClientInterfaceGo();
  ASSERT_TRUE(WaitUntil([] { return SessionThreads() == 0; }, 15s));
  const int baseline = OpenDescriptors();

  // The same run with the cloud killed mid-session: the robot's websocket
  // breaks and its session tries to reconnect until the disconnect.
  SetUpAndLogIn();
  Expect(Connect(), true, 0);
  Expect(Open("motor"), true, 0);
  cloud_.Stop();
  ASSERT_TRUE(WaitUntil([&] { return RunLogHas(home_.path(), "Failed to open supervisor channel to platform"); }));
  EXPECT_FALSE(Read(lib->DisconnectGo(kRobotId)).success);  // the cloud never answers it
  lib->CloseClientInterfaceGo();
  ASSERT_TRUE(WaitUntil([] { return SessionThreads() == 0; }, 15s));
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= baseline; }, 10s))
      << OpenDescriptors() << " descriptors open, " << baseline << " after the run with the cloud up";
}

TEST_F(RemoteExportsTest, DisconnectRacesTheRingExportsOnHostThreads) {
  Start();
  Expect(Connect(), true, 0);
  for (const char* name : {"motor", "proprioception"}) Expect(Open(name), true, 0);
  // Host threads call the three ring exports on the robot while another
  // disconnects it; every reply parses and, once the robot is gone, says so.
  std::atomic<bool> disconnected{false}, stop{false};
  std::atomic<int> successes{0}, successesAfter{0}, unparsed{0}, wrongAfter{0}, callsAfter{0};
  std::string motor = schema->Encode("qox.data.MotorSample", "RawJoints { Name: 'elbow' }");
  // One host thread: `call` makes one call and answers its Error; a call
  // begun after the disconnect returned must answer `goneCode`.
  // The three exports' results share one ring of slots, so a host reading them
  // on several threads copies each result before other threads' calls come
  // round to its slot: the ring calls take turns here, the disconnect does not.
  std::mutex ringTurn;
  auto hostThread = [&](std::function<std::unique_ptr<google::protobuf::Message>()> call, int64_t goneCode) {
    return std::thread([&, call, goneCode] {
      while (!stop) {
        const bool gone = disconnected.load();
        std::unique_ptr<google::protobuf::Message> reply;
        {
          std::lock_guard turn(ringTurn);
          reply = call();
        }
        if (!reply) {
          ++unparsed;
        } else if (host::GetBool(*reply, "Success")) {
          ++(gone ? successesAfter : successes);
        } else if (gone && host::GetInt(*reply, "Code") != goneCode) {
          ++wrongAfter;
        }
        if (gone) ++callsAfter;
      }
    });
  };
  auto errorOf = [](std::unique_ptr<google::protobuf::Message> reply) -> std::unique_ptr<google::protobuf::Message> {
    if (!reply) return nullptr;
    const auto* field = reply->GetDescriptor()->FindFieldByName("error");
    return schema->Decode("qox.common.Error", reply->GetReflection()->GetMessage(*reply, field).SerializeAsString());
  };
  std::vector<std::thread> hosts;
  hosts.push_back(hostThread(
      [&] {
        return errorOf(schema->Decode("qox.sdk.GetModalityProto", lib->GetModalityGo(kRobotId, "proprioception", 0)));
      },
      21));
  hosts.push_back(hostThread(
      [&] {
        return schema->Decode("qox.common.Error", lib->SetModalityGo(kRobotId, "motor", kMotorType, AsCMessage(motor)));
      },
      22));
  hosts.push_back(hostThread(
      [&] {
        return schema->Decode("qox.common.Error", lib->UpdateTextureGo(kRobotId, 0, texture_.data(),
                                                                       static_cast<unsigned>(texture_.size()), 0));
      },
      21));
  EXPECT_TRUE(WaitUntil([&] { return successes.load() > 10; }));
  Expect(Read(lib->DisconnectGo(kRobotId)), true, 0);
  disconnected = true;
  // The threads go on against a robot that is gone.
  EXPECT_TRUE(WaitUntil([&] { return callsAfter.load() >= 30; }));
  stop = true;
  for (auto& t : hosts) t.join();
  EXPECT_EQ(unparsed.load(), 0);
  EXPECT_EQ(wrongAfter.load(), 0);
  EXPECT_EQ(successesAfter.load(), 0) << "a call begun after the disconnect reached the robot";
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
