// A remote robot session through its interface, against the fake cloud
// (cloud_server.py, relaying the signalling) and a robot peer process that
// answers in the WebRTC robot role.
#include "orvane/robot_remote.h"

#include <chrono>
#include <functional>
#include <set>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/process_stats.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/common/test_log_environment.h"
#include "fixtures/robots/rtc_robot_fixture.h"
#include "orvane/login.h"
#include "orvane/robot_interface.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "qox_data_motor.pb.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kRobotId[] = "r-1";
constexpr int kWidth = 64;
constexpr int kHeight = 48;
// Raw first frame, first coded frame (makes the decoder), then written frames.
constexpr int kVideoFrames = 5;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  return qox_test::WaitUntil(done, timeout);
}

bool LogHas(const std::string& text) { return orvane_perf::CurrentLogCopy().find(text) != std::string::npos; }

size_t LogCount(const std::string& text) {
  const std::string log = orvane_perf::CurrentLogCopy();
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

qox::robot::Robot RobotRecord(const std::string& id = kRobotId) {
  qox::robot::Robot robot;
  robot.set_robot_id(id);
  robot.set_name("Sim");
  robot.mutable_robot_state()->set_available(true);
  robot.mutable_robot_state()->set_networkmode("remote");
  robot.mutable_robot_config()->add_input_modalities("motor");
  robot.mutable_robot_config()->add_output_modalities("proprioception");
  robot.mutable_robot_config()->add_output_modalities("vision");
  return robot;
}

qox::sdk::OpenModalityProto Open(const std::string& name) {
  qox::sdk::OpenModalityProto open;
  open.set_modalityname(name);
  open.set_fps(30);
  return open;
}

class RobotRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(orvane_perf::StartLogging("remote", "remote"), nullptr); }
  void TearDown() override {
    session_.reset();
    orvane_perf::CloseLogging();
  }

  // Cloud, robot peer and the robot's own logged-in websocket.
  void Start(json behaviour = json::object(), json settings = json::object(), std::vector<std::string> peer = {},
             json script = json::object()) {
    script["behaviour"] = behaviour;
    ASSERT_TRUE(cloud_.Start({.dir = home_.path() / "cloud", .script = script}));
    json all = {{"ice_local_addresses", {"127.0.0.1"}},
                {"reply_wait_ms", 5000},
                {"connect_reply_wait_ms", 30000},
                {"disconnect_reply_wait_ms", 2000},
                {"reconnect_interval_ms", 100}};
    all.update(settings);
    qox_test::WriteCloudSettings(home_.path(), cloud_, all);
    ASSERT_TRUE(robot_.Start(home_.path() / "robot", kRobotId, peer));
    info_ = std::make_shared<orvane_transport::WSInfo>();
    info_->WS = std::make_shared<orvane_transport::WebsocketTransport>();
    ASSERT_EQ(info_->WS->OpenChannel(static_cast<uint16_t>(cloud_.port()), "127.0.0.1"), nullptr);
    login_.set_username("ann@example.test");
    login_.set_password("s3cret");
    auto [user, connectionId, err] = LoginUser(*info_->WS, login_.username(), login_.password(), false, "");
    ASSERT_TRUE(orvane_error::IsSuccess(err)) << orvane_error::ToString(err);
    user_ = user;
    info_->ConnectionID = connectionId;
  }

  Error SetupSession() {
    session_ = std::make_shared<RobotRemote>();
    qox::sdk::ModuleConfig config;
    config.mutable_audio_params()->add_backends("notinternal");
    Error err = session_->Setup(config, kRobotId, RobotRecord(), user_, info_, login_);
    if (orvane_error::IsFailure(err)) ADD_FAILURE() << orvane_error::ToString(err);
    return err;
  }

  void Connect() {
    ASSERT_TRUE(orvane_error::IsSuccess(SetupSession()));
    Error err = session_->Connect();
    ASSERT_TRUE(orvane_error::IsSuccess(err)) << orvane_error::ToString(err);
  }

  // Opens the modalities and waits until the data channels carry data.
  void OpenAll(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      Error err = session_->OpenModality(Open(name), "reliable");
      ASSERT_TRUE(orvane_error::IsSuccess(err)) << name << ": " << orvane_error::ToString(err);
    }
    auto manager = session_->ModalityManager();
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& name : names)
        if (!manager->CheckOpen(name, -1).first) return false;
      return true;
    }));
  }

  qox::structs::DataMessage Motor() {
    qox::data::MotorSample motor;
    motor.add_rawjoints()->set_name("elbow");
    qox::structs::DataMessage sample;
    sample.set_data_type(qox::structs::DataMessage::MOTOR);
    sample.set_data(motor.SerializeAsString());
    return sample;
  }

  // Messages of one action the library sent to the cloud.
  size_t UserMessages(int action) {
    size_t n = 0;
    for (auto& m : cloud_.Messages(action)) n += m.value("client_type", 0) == 2 ? 1 : 0;
    return n;
  }

  // No session task and no peer-connection thread is left (GStreamer's own
  // pools stay for the process).
  void ExpectNoThreadLeft() {
    EXPECT_TRUE(WaitUntil([&] { return SessionThreads() == 0; }, 15s)) << qox_test::ThreadNames();
  }
  static int SessionThreads() {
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

  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  qox_test::RobotPeer robot_;
  std::shared_ptr<orvane_transport::WSInfo> info_;
  qox::sdk::UserDetails user_;
  qox::sdk::LoginProto login_;
  // Written by the session until it is disconnected (TearDown at the latest).
  std::vector<uint8_t> texture_ = std::vector<uint8_t>(kWidth * kHeight * 4, 0);
  std::shared_ptr<RobotRemote> session_;
};

TEST_F(RobotRemoteTest, SessionCarriesSamplesBothWaysAndStopsEveryTask) {
  Start(json::object(), json::object(), {"--workspace-after", "5", "--width", "64", "--height", "48"});
  Connect();
  ASSERT_TRUE(orvane_error::IsSuccess(session_->SetTexturePtr(0, texture_, 0)));
  OpenAll({"motor", "proprioception", "vision"});
  EXPECT_EQ(robot_.Opened(), (std::vector<std::string>{"motor", "proprioception", "vision"}));
  // Opening again asks the robot again and changes nothing.
  EXPECT_TRUE(orvane_error::IsSuccess(session_->OpenModality(Open("motor"), "reliable")));
  EXPECT_TRUE(WaitUntil([&] { return robot_.Opened().size() == 4; }));
  EXPECT_EQ(session_->GetOpenModalities(), (std::vector<std::string>{"motor", "proprioception", "vision"}));

  // Candidates went both ways through the cloud.
  size_t fromUser = 0, fromRobot = 0;
  for (auto& m : cloud_.Messages(20)) (m.value("client_type", 0) == 2 ? fromUser : fromRobot)++;
  EXPECT_GT(fromUser, 0u);
  EXPECT_GT(fromRobot, 0u);

  // Proprioception arrives in the receive ring.
  DataMessagePtr sample;
  ASSERT_TRUE(WaitUntil([&] {
    sample = session_->GetModality("proprioception", 5).first;
    return sample != nullptr;
  }));
  EXPECT_EQ(sample->data_type(), qox::structs::DataMessage::PROPRIOCEPTION);
  // Video frames arrive; the block is read only after the disconnect, since
  // nothing orders the decoder's writes with the host's reads.
  int frames = 0;
  ASSERT_TRUE(WaitUntil([&] {
    if (auto frame = session_->GetModality("vision", 5).first) {
      EXPECT_EQ(frame->data_type(), qox::structs::DataMessage::IMAGE);
      ++frames;
    }
    return frames >= kVideoFrames;
  }));

  // Samples the host sends reach the robot's motor channel.
  const int64_t now = orvane_perf::GetTimestamp();
  ASSERT_TRUE(orvane_error::IsSuccess(session_->SetModality("motor", Motor(), now, false)));

  // Workspace rule: empty motor samples while the robot sends no workspace,
  // then exactly one acknowledgement once it has.
  // The host's command carries a joint; the session's own acknowledgements are
  // empty (no workspace yet) or carry only WorkspaceReceived (2 bytes).
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& d : robot_.Data("motor"))
      if (d.value("size", 0) <= 2 && d.value("workspace_received", false)) return true;
    return false;
  }));
  std::this_thread::sleep_for(300ms);  // more proprioception samples pass
  auto motor = robot_.Data("motor");
  size_t acks = 0, empties = 0, hosts = 0;
  for (auto& d : motor) {
    const int size = d.value("size", 0);
    if (size > 2) {
      ++hosts;
    } else if (d.value("workspace_received", false)) {
      ++acks;
    } else {
      EXPECT_EQ(acks, 0u) << "an empty motor sample after the acknowledgement";
      ++empties;
    }
  }
  EXPECT_EQ(acks, 1u);
  EXPECT_GE(empties, 1u);
  EXPECT_EQ(hosts, 1u);

  // Closing a modality blanks its name; its ring stays readable.
  EXPECT_TRUE(orvane_error::IsSuccess(session_->CloseModality("vision")));
  EXPECT_FALSE(session_->CheckModalityOpen("vision"));
  EXPECT_EQ(session_->GetOpenModalities(), (std::vector<std::string>{"motor", "proprioception", ""}));
  EXPECT_EQ(session_->SetModality("vision", qox::structs::DataMessage(), now, false)->code(), 32);

  Error bye = session_->Disconnect();
  EXPECT_TRUE(orvane_error::IsSuccess(bye)) << orvane_error::ToString(bye);
  EXPECT_EQ(UserMessages(14), 1u);
  EXPECT_EQ(session_->RunningTasks(), 0u);
  EXPECT_FALSE(info_->WS->IsConnected());
  // The frames after the first coded one were decoded into the host's block.
  EXPECT_TRUE(std::any_of(texture_.begin(), texture_.end(), [](uint8_t b) { return b != 0; }));
  EXPECT_TRUE(LogHas("Closed remote supervisor handler for Sim"));
  EXPECT_TRUE(LogHas("Closing ice candidate handler for Sim"));
  session_.reset();
  robot_.Stop();
  ExpectNoThreadLeft();
}

// Connect failures: each is returned as such and the abandoned session's
// tasks end when it is released.
// Connect failures, each returned as such; the abandoned session's tasks end
// when it is released.
struct ConnectFailure {
  const char* name;
  json behaviour;
  json settings;
  int32_t code;
  std::string text;
};

class RobotRemoteConnectFailure : public RobotRemoteTest, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(RobotRemoteConnectFailure, IsReturnedAndTheSessionReleased) {
  const ConnectFailure& c = GetParam();
  Start(c.behaviour, c.settings);
  ASSERT_TRUE(orvane_error::IsSuccess(SetupSession()));
  Error err = session_->Connect();
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_EQ(err->code(), c.code);
  if (!c.text.empty()) {
    EXPECT_EQ(err->description(), c.text);
  }
  EXPECT_EQ(UserMessages(9), 1u);
  session_.reset();
  ExpectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RobotRemoteConnectFailure,
    ::testing::Values(
        ConnectFailure{"RobotRefuses", {{"9", {{{"kind", "fail"}, {"code", 44}, {"text", "Robot is busy"}}}}},
                       json::object(), 44, "Robot is busy"},
        ConnectFailure{"NoReply", {{"9", {"silent"}}}, {{"connect_reply_wait_ms", 300}}, 41, "Offer timed out"},
        // The reply comes after the peer connection stopped waiting for it.
        ConnectFailure{"LateAnswer",
                       {{"9", {{{"kind", "reply"}, {"delay", 0.8}}}}},
                       {{"answer_wait_ms", 200}, {"answer_handover_wait_ms", 200}},
                       41,
                       "Offer timed out"},
        ConnectFailure{"AnswerUnreadable", {{"9", {"bad_data"}}}, json::object(), 15, ""}),
    [](const ::testing::TestParamInfo<ConnectFailure>& info) { return std::string(info.param.name); });

TEST_F(RobotRemoteTest, ConnectWaitingForAnOfferReturnsWhenThePeerConnectionCloses) {
  Start();
  ASSERT_TRUE(orvane_error::IsSuccess(SetupSession()));
  // The offer is taken away, so Connect waits for one that never comes, as
  // after a signalling task that failed before its offer.
  auto manager = session_->ModalityManager();
  ASSERT_TRUE(manager->OfferChannel().Pop(std::chrono::seconds(10)).has_value());
  auto connect = std::async(std::launch::async, [&] { return session_->Connect(); });
  EXPECT_EQ(connect.wait_for(200ms), std::future_status::timeout);
  manager->CloseManager();
  ASSERT_EQ(connect.wait_for(5s), std::future_status::ready);
  Error err = connect.get();
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_EQ(err->code(), 41);
  EXPECT_EQ(UserMessages(9), 0u);
  // After a disconnect Connect answers at once.
  session_->Disconnect();
  EXPECT_EQ(session_->Connect()->code(), 41);
  EXPECT_EQ(session_->RunningTasks(), 0u);
}

// The disconnect reply decides the answer; the session's tasks end whatever it is.
struct DisconnectReply {
  const char* name;
  json step;
  bool success;
  int32_t code;
};

class RobotRemoteDisconnectReply : public RobotRemoteTest, public ::testing::WithParamInterface<DisconnectReply> {};

TEST_P(RobotRemoteDisconnectReply, DecidesTheAnswer) {
  const DisconnectReply& c = GetParam();
  Start({{"14", {c.step}}}, {{"disconnect_reply_wait_ms", 800}});
  Connect();
  Error err = session_->Disconnect();
  EXPECT_EQ(orvane_error::IsSuccess(err), c.success) << orvane_error::ToString(err);
  if (!c.success) {
    EXPECT_EQ(err->code(), c.code);
  }
  EXPECT_EQ(session_->RunningTasks(), 0u);
  EXPECT_FALSE(info_->WS->IsConnected());
  // A second disconnect has nothing left to do.
  EXPECT_TRUE(orvane_error::IsSuccess(session_->Disconnect()));
  EXPECT_EQ(UserMessages(14), 1u);
  session_.reset();
  ExpectNoThreadLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RobotRemoteDisconnectReply,
    ::testing::Values(DisconnectReply{"Reply", "reply", true, 0},
                      DisconnectReply{"UnsuccessfulWithoutError", "fail_no_error", true, 0},
                      DisconnectReply{"Refused", {{"kind", "fail"}, {"code", 7}, {"text", "no"}}, false, 7},
                      DisconnectReply{"NoReply", "silent", false, 41}),
    [](const ::testing::TestParamInfo<DisconnectReply>& info) { return std::string(info.param.name); });

TEST_F(RobotRemoteTest, StrayMessagesAreLoggedAndDropped) {
  // The cloud answers the open request with a candidate that is not a
  // StringSample, a terminal command, and a second connect reply nobody waits for.
  Start({{"9", {{{"kind", "reply"}, {"times", 2}}}},
         {"10",
          {{{"kind", "push"}, {"action", 20}, {"sender", kRobotId}, {"data_hex", "ffffff"}},
           {{"kind", "push"}, {"action", 16}}}}});
  Connect();
  ASSERT_TRUE(WaitUntil([] { return LogHas("No call waits for the action 9 reply; dropped"); }));
  OpenAll({"motor"});
  ASSERT_TRUE(orvane_error::IsSuccess(session_->OpenModality(Open("vision"), "reliable")));
  ASSERT_TRUE(WaitUntil([] { return LogHas("Start PTY Action Received"); }));
  EXPECT_TRUE(LogHas("Error unmarshaling candidate into string"));
  // No handler is left waiting: only the supervisor loop and the ICE forwarder run.
  EXPECT_TRUE(WaitUntil([&] { return session_->RunningTasks() == 2; }));
  // The peer connection is untouched: samples still go out.
  EXPECT_TRUE(orvane_error::IsSuccess(session_->SetModality("motor", Motor(), orvane_perf::GetTimestamp(), false)));
  EXPECT_TRUE(WaitUntil([&] { return !robot_.Data("motor").empty(); }));
  Error bye = session_->Disconnect();
  EXPECT_TRUE(orvane_error::IsSuccess(bye)) << orvane_error::ToString(bye);
  session_.reset();
  ExpectNoThreadLeft();
}

TEST_F(RobotRemoteTest, RepliesAndCandidatesFromOtherSendersAreDropped) {
  // Before each real reply the cloud passes on a forged one from another
  // robot: a connect reply whose answer does not decode, a refused
  // disconnect; and a candidate that is not a StringSample after an open.
  const json forged = {{"kind", "push"}, {"sender", "intruder"}, {"then_reply", true}};
  json connect = forged, disconnect = forged, candidate = forged;
  connect.update({{"action", 9}, {"data_hex", "ffff"}});
  disconnect.update({{"action", 14}, {"success", false}, {"code", 7}, {"text", "forged"}});
  candidate.update({{"action", 20}, {"data_hex", "ffffff"}, {"then_reply", false}});
  Start({{"9", {connect}}, {"14", {disconnect}}, {"10", {candidate}}});
  Connect();
  EXPECT_TRUE(LogHas("Dropped action 9 message from \"intruder\": this session is bound to robot r-1"));
  ASSERT_TRUE(orvane_error::IsSuccess(session_->OpenModality(Open("motor"), "reliable")));
  ASSERT_TRUE(WaitUntil([] { return LogHas("Dropped action 20 message from \"intruder\""); }));
  EXPECT_FALSE(LogHas("Error unmarshaling candidate into string"));
  Error bye = session_->Disconnect();
  EXPECT_TRUE(orvane_error::IsSuccess(bye)) << orvane_error::ToString(bye);
  EXPECT_TRUE(LogHas("Dropped action 14 message from \"intruder\""));
  session_.reset();
  ExpectNoThreadLeft();
}

TEST_F(RobotRemoteTest, ReconnectsAfterTheCloudDropsTheWebsocket) {
  // The first open request makes the cloud drop the connection; its first
  // login after that is refused, the second accepted.
  Start({{"10", {"drop", "sink"}}, {"2", {"reply", "fail", "reply"}}});
  Connect();
  ASSERT_TRUE(orvane_error::IsSuccess(session_->OpenModality(Open("motor"), "reliable")));
  ASSERT_TRUE(WaitUntil([] { return LogHas("Reconnected to platform"); }));
  EXPECT_TRUE(LogHas("Failed to login user"));
  EXPECT_GE(LogCount("Attempting platform reconnect"), 2u);
  EXPECT_EQ(cloud_.Messages(2).size(), 3u);
  // The session goes on over the new connection.
  Error err = session_->Disconnect();
  EXPECT_TRUE(orvane_error::IsSuccess(err)) << orvane_error::ToString(err);
  EXPECT_EQ(session_->RunningTasks(), 0u);
  session_.reset();
  ExpectNoThreadLeft();
}

TEST_F(RobotRemoteTest, DisconnectStopsAReconnectLoop) {
  Start({{"10", {"drop"}}, {"2", {"reply", "fail"}}});
  Connect();
  session_->OpenModality(Open("motor"), "reliable");
  ASSERT_TRUE(WaitUntil([] { return LogCount("Failed to login user") >= 1; }));
  EXPECT_TRUE(orvane_error::IsFailure(session_->Disconnect()));
  EXPECT_EQ(session_->RunningTasks(), 0u);
  session_.reset();
  ExpectNoThreadLeft();
}

// The robot learns of the disconnect from the peer connection itself: with a
// cloud that does not pass the notice on, every data channel it holds closes
// on its side at once, not when its connectivity checks give up.
TEST_F(RobotRemoteTest, DisconnectClosesTheRobotsChannelsWithoutTheCloudsNotice) {
  constexpr auto kRobotSeesClose = 10s;  // far beyond the close's own second
  Start(json::object(), json::object(), {}, {{"forward_disconnect", false}});
  Connect();
  OpenAll({"motor", "proprioception", "vision"});
  ASSERT_TRUE(WaitUntil([&] { return robot_.Records("channel_open").size() == 4; }));
  Error bye = session_->Disconnect();
  EXPECT_TRUE(orvane_error::IsSuccess(bye)) << orvane_error::ToString(bye);
  std::set<std::string> closed;
  EXPECT_TRUE(WaitUntil(
      [&] {
        closed.clear();
        for (auto& entry : robot_.Records("closed")) closed.insert(entry.value("label", ""));
        return closed.size() == 4;
      },
      kRobotSeesClose));
  EXPECT_EQ(closed, (std::set<std::string>{"motor", "proprioception", "supervisor", "vision"}));
  // Nothing reached the robot through the cloud.
  for (auto& entry : robot_.Records("signal")) EXPECT_NE(entry.value("action", 0), 14);
}

// The cloud goes away mid-session: samples keep flowing over the data
// channels, the loss is named as such, and disconnecting still ends it all.
TEST_F(RobotRemoteTest, CloudDiesMidSession) {
  Start(json::object(), json::object(), {"--outlive-cloud", "1"});
  Connect();
  OpenAll({"motor", "proprioception"});
  cloud_.Stop();
  ASSERT_TRUE(WaitUntil([] { return LogHas("Attempting platform reconnect"); }));

  const size_t before = robot_.Data("motor").size();
  ASSERT_TRUE(orvane_error::IsSuccess(session_->SetModality("motor", Motor(), orvane_perf::GetTimestamp(), false)));
  EXPECT_TRUE(WaitUntil([&] { return robot_.Data("motor").size() > before; }));
  while (session_->GetModality("proprioception", 5).first) {
  }
  EXPECT_TRUE(WaitUntil([&] { return session_->GetModality("proprioception", 5).first != nullptr; }));

  // The disconnect message cannot be written: the failure names the lost
  // connection rather than a cancellation, and the websocket closes after it.
  Error bye = session_->Disconnect();
  ASSERT_TRUE(orvane_error::IsFailure(bye));
  EXPECT_EQ(bye->code(), 34);
  EXPECT_NE(bye->description().find("EOF"), std::string::npos) << bye->description();
  EXPECT_EQ(bye->description().find("Operation canceled"), std::string::npos) << bye->description();
  EXPECT_EQ(session_->RunningTasks(), 0u);
  EXPECT_FALSE(info_->WS->IsConnected());
  session_.reset();
  robot_.Stop();
  ExpectNoThreadLeft();
}

// Two robots at once, each with its own websocket and peer connection: what
// the host sends each one reaches that robot only, and each session receives.
TEST_F(RobotRemoteTest, TwoRobotsAtOnce) {
  Start();
  qox_test::RobotPeer second;
  ASSERT_TRUE(second.Start(home_.path() / "robot", "r-2"));
  auto info2 = std::make_shared<orvane_transport::WSInfo>();
  info2->WS = std::make_shared<orvane_transport::WebsocketTransport>();
  ASSERT_EQ(info2->WS->OpenChannel(static_cast<uint16_t>(cloud_.port()), "127.0.0.1"), nullptr);
  auto [user2, connection2, loginErr] = LoginUser(*info2->WS, login_.username(), login_.password(), false, "");
  ASSERT_TRUE(orvane_error::IsSuccess(loginErr));
  info2->ConnectionID = connection2;

  Connect();
  auto session2 = std::make_shared<RobotRemote>();
  qox::sdk::ModuleConfig config;
  config.mutable_audio_params()->add_backends("notinternal");
  ASSERT_TRUE(orvane_error::IsSuccess(session2->Setup(config, "r-2", RobotRecord("r-2"), user2, info2, login_)));
  ASSERT_TRUE(orvane_error::IsSuccess(session2->Connect()));
  OpenAll({"motor", "proprioception"});
  for (const auto& name : {"motor", "proprioception"})
    ASSERT_TRUE(orvane_error::IsSuccess(session2->OpenModality(Open(name), "reliable")));
  auto manager2 = session2->ModalityManager();
  ASSERT_TRUE(WaitUntil([&] { return manager2->CheckOpen("motor", -1).first; }));

  // A joint name of a different length per robot tells the samples apart.
  auto motor = [](const std::string& joint) {
    qox::data::MotorSample m;
    m.add_rawjoints()->set_name(joint);
    qox::structs::DataMessage sample;
    sample.set_data_type(qox::structs::DataMessage::MOTOR);
    sample.set_data(m.SerializeAsString());
    return sample;
  };
  const auto first = motor(std::string(40, 'a'));
  const auto other = motor(std::string(400, 'b'));
  constexpr int kEach = 5;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(orvane_error::IsSuccess(session_->SetModality("motor", first, orvane_perf::GetTimestamp(), false)));
    ASSERT_TRUE(orvane_error::IsSuccess(session2->SetModality("motor", other, orvane_perf::GetTimestamp(), false)));
  }
  // Host samples are the ones larger than a session's own acknowledgements.
  auto hostSizes = [](const qox_test::RobotPeer& robot) {
    std::multiset<int> sizes;
    for (auto& d : robot.Data("motor"))
      if (d.value("size", 0) > 2) sizes.insert(d.value("size", 0));
    return sizes;
  };
  ASSERT_TRUE(WaitUntil([&] { return hostSizes(robot_).size() >= kEach && hostSizes(second).size() >= kEach; }));
  // The encoder may add the workspace flag: sizes are compared by range.
  const auto sizes1 = hostSizes(robot_);
  const auto sizes2 = hostSizes(second);
  EXPECT_EQ(sizes1.size(), static_cast<size_t>(kEach));
  EXPECT_EQ(sizes2.size(), static_cast<size_t>(kEach));
  for (int size : sizes1) EXPECT_LT(size, 200) << "a sample for r-2 reached r-1";
  for (int size : sizes2) EXPECT_GT(size, 300) << "a sample for r-1 reached r-2";
  EXPECT_TRUE(WaitUntil([&] { return session_->GetModality("proprioception", 5).first != nullptr; }));
  EXPECT_TRUE(WaitUntil([&] { return session2->GetModality("proprioception", 5).first != nullptr; }));

  EXPECT_TRUE(orvane_error::IsSuccess(session2->Disconnect()));
  EXPECT_TRUE(orvane_error::IsSuccess(session_->Disconnect()));
  session2.reset();
  session_.reset();
  second.Stop();
  robot_.Stop();
  ExpectNoThreadLeft();
}

TEST(RobotRemoteTextures, SlotIndexes) {
  RobotRemote session;
  std::vector<uint8_t> block(16);
  struct Case {
    int index;
    bool ok;
  };
  for (const Case c : {Case{0, true}, Case{19, true}, Case{20, false}, Case{-1, false}}) {
    Error err = session.SetTexturePtr(c.index, block, 1);
    EXPECT_EQ(orvane_error::IsSuccess(err), c.ok) << c.index;
    if (!c.ok) {
      EXPECT_EQ(err->code(), 69);
      EXPECT_EQ(err->description(), "Max textures exceeded");
    }
  }
}

TEST(RobotRemoteUnset, AnswersWithoutASession) {
  RobotRemote session;
  EXPECT_FALSE(session.CheckModalityOpen("motor"));
  EXPECT_EQ(session.GetModality("motor", 5).second->code(), 21);
  EXPECT_TRUE(orvane_error::IsSuccess(session.CloseModality("motor")));
  EXPECT_EQ(session.Connect()->code(), 41);
  EXPECT_TRUE(orvane_error::IsSuccess(session.Disconnect()));
}

TEST(RobotInterface, ModeSelectsTheSession) {
  EXPECT_NE(std::dynamic_pointer_cast<RobotRemote>(GetRobotInterface("remote")), nullptr);
  EXPECT_EQ(GetRobotInterface("carrier-pigeon"), nullptr);
}

}  // namespace
}  // namespace orvane
