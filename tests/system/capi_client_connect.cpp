// The client's connect attempts with a remote robot, on the client object
// itself so its five-second pause between attempts can be shortened.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "capi/client.h"
#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/wait.h"
#include "orvane/login.h"
#include "orvane/robot_interface.h"
#include "orvane/robot_remote.h"
#include "qox_client.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/robots/rtc_robot_fixture.h"
#include "orvane_perf/log.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane_error::Error;

size_t LogCount(const std::string& text) {
  const std::string log = orvane_perf::CurrentLogCopy();
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

class ClientConnectTest : public ::testing::Test {
 protected:
  void TearDown() override { client_.CloseClientInterface(); }

  void Start(json behaviour, int connectReplyWaitMs) {
    json robot = {{"robot_id", "r-1"},
                  {"name", "Sim"},
                  {"robot_state", {{"available", true}, {"NetworkMode", "remote"}}},
                  {"robot_config", {{"input_modalities", {"motor"}}, {"output_modalities", {"proprioception"}}}}};
    ASSERT_TRUE(cloud_.Start(
        {.dir = home_.path() / "cloud", .script = {{"robots", {robot}}, {"behaviour", behaviour}}}));
    qox_test::WriteCloudSettings(home_.path(), cloud_,
                                 {{"ice_local_addresses", {"127.0.0.1"}},
                                  {"connect_reply_wait_ms", connectReplyWaitMs},
                                  {"disconnect_reply_wait_ms", 2000},
                                  {"connect_retry_wait_ms", 50}});
    ASSERT_TRUE(robot_.Start(home_.path() / "robot", "r-1"));

    qox::sdk::SetupClientProto setup;
    setup.set_logdir("connect");
    setup.mutable_audio_params()->add_backends("notinternal");
    ASSERT_TRUE(orvane_error::IsSuccess(client_.Setup(setup)));
    qox::sdk::LoginProto login;
    login.set_username("ann@example.test");
    login.set_password("s3cret");
    ASSERT_TRUE(orvane_error::IsSuccess(client_.LoginUser(login)));
    qox::sdk::GetRobotsProtoRequest list;
    list.set_getremote(true);
    ASSERT_EQ(client_.GetRobots(list).robots_size(), 1);
  }

  Error Connect() {
    qox::sdk::ChosenRobotProto chosen;
    chosen.mutable_chosenone()->set_robot_id("r-1");
    chosen.mutable_chosenone()->set_name("Sim");
    chosen.mutable_chosenone()->mutable_robot_state()->set_available(true);
    chosen.mutable_chosenone()->mutable_robot_state()->set_networkmode("remote");
    return client_.ConnectCommon(chosen);
  }

  // Connect requests the client sent.
  size_t Connects() {
    size_t n = 0;
    for (auto& m : cloud_.Messages(9)) n += m.value("client_type", 0) == 2 ? 1 : 0;
    return n;
  }

  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  qox_test::RobotPeer robot_;
  capi::Client client_;
};

TEST_F(ClientConnectTest, AFailedAttemptIsDisconnectedAndTheNextOneConnects) {
  // The cloud refuses the first connect request (not a stop code); the second
  // reaches the robot.
  Start({{"9", {{{"kind", "fail"}, {"code", 36}, {"text", "Robot not ready"}}, "reply"}}}, 30000);
  Error err = Connect();
  ASSERT_TRUE(orvane_error::IsSuccess(err)) << orvane_error::ToString(err);
  EXPECT_EQ(Connects(), 2u);
  EXPECT_EQ(LogCount("Connection Attempt 1 of 3: Error connecting to robot r-1 : Robot not ready"), 1u);
  // The failed attempt's disconnect closed the robot's connection: the second
  // attempt dialled and logged in again (user login, robot login, re-login).
  EXPECT_EQ(cloud_.Messages(2).size(), 3u);
  EXPECT_EQ(cloud_.Messages(14).size(), 1u);

  qox::sdk::OpenModalityProto open;
  open.set_modalityname("motor");
  EXPECT_TRUE(orvane_error::IsSuccess(client_.OpenModality("r-1", open)));
  EXPECT_TRUE(orvane_error::IsSuccess(client_.Disconnect("r-1")));
}

TEST_F(ClientConnectTest, AReadWithoutAReceiveBufferClosesTheModalityAtTheSession) {
  Start(json::object(), 30000);
  // The session of the connect, kept to look at it.
  std::shared_ptr<orvane::RobotRemote> session;
  client_.SetSessionFactoryForTesting([&](const std::string& mode) {
    session = std::dynamic_pointer_cast<orvane::RobotRemote>(orvane::GetRobotInterface(mode));
    return session;
  });
  ASSERT_TRUE(orvane_error::IsSuccess(Connect()));
  ASSERT_NE(session, nullptr);
  qox::sdk::OpenModalityProto open;
  open.set_modalityname("proprioception");
  ASSERT_TRUE(orvane_error::IsSuccess(client_.OpenModality("r-1", open)));
  auto manager = session->ModalityManager();
  ASSERT_TRUE(qox_test::WaitUntil([&] { return manager->CheckOpen("proprioception", -1).first; }, 30s));

  // A name without a receive buffer answers 21, and the read closes it at the
  // session. "supervisor" is such a name: the session's own channel (time
  // sync) has no buffer for the host, and the session keeps it open.
  auto reply = client_.GetModality("r-1", "supervisor", false);
  EXPECT_EQ(reply.error().code(), 21);
  EXPECT_EQ(reply.error().description(), "Callback buffer for supervisor modality not available");
  EXPECT_EQ(LogCount("Closing supervisor modality for robot r-1: the session's own channel stays open"), 1u);
  EXPECT_TRUE(manager->CheckOpen("supervisor", -1).first);
  // The host's own modality is untouched.
  EXPECT_TRUE(session->CheckModalityOpen("proprioception"));
  EXPECT_TRUE(orvane_error::IsSuccess(client_.Disconnect("r-1")));
}

TEST_F(ClientConnectTest, ThreeFailedAttemptsReturnTheLastFailure) {
  Start({{"9", {"silent"}}}, 300);
  Error err = Connect();
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_EQ(err->code(), 41);
  EXPECT_EQ(err->description(), "Offer timed out");
  EXPECT_EQ(Connects(), 3u);
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(LogCount("Connection Attempt " + std::to_string(attempt) + " of 3"), 1u);
  EXPECT_EQ(LogCount("Attempting again in 5 seconds..."), 3u);
}

// The exports on the process's client, linked in: the end-to-end latency
// trackers and the stored login.
class ClientExportsTest : public ::testing::Test {
 protected:
  void TearDown() override { CloseClientInterfaceGo(); }

  static Error Result(CMessage m) {
    auto e = std::make_shared<orvane_error::ErrorRecord>();
    if (!e->ParseFromArray(m.data, static_cast<int>(m.len)))
      return orvane_error::WrapCustom(orvane_error::Code{-1}, "unparsable reply");
    return e;
  }
  static CMessage In(const std::string& bytes) {
    return CMessage{bytes.size(), reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()))};
  }
  static void Ok(CMessage m) {
    Error e = Result(m);
    ASSERT_TRUE(e && e->success()) << orvane_error::ToString(e);
  }

  void Start() {
    json robot = {{"robot_id", "r-1"},
                  {"name", "Sim"},
                  {"robot_state", {{"available", true}, {"NetworkMode", "remote"}}},
                  {"robot_config", {{"input_modalities", {"motor"}}, {"output_modalities", {"proprioception"}}}}};
    ASSERT_TRUE(cloud_.Start({.dir = home_.path() / "cloud", .script = {{"robots", {robot}}}}));
    qox_test::WriteCloudSettings(home_.path(), cloud_,
                                 {{"ice_local_addresses", {"127.0.0.1"}}, {"disconnect_reply_wait_ms", 2000}});
    ASSERT_TRUE(robot_.Start(home_.path() / "robot", "r-1"));
    SetUpAndLogIn();
  }
  void SetUpAndLogIn() {
    qox::sdk::SetupClientProto setup;
    setup.set_logdir("exports");
    setup.mutable_audio_params()->add_backends("notinternal");
    Ok(SetupGo(In(setup.SerializeAsString())));
    qox::sdk::LoginProto login;
    login.set_username("ann@example.test");
    login.set_password(kPassword);
    Ok(LoginUserGo(In(login.SerializeAsString())));
    orvane::WipeLogin(login);
    qox::sdk::GetRobotsProtoRequest list;
    list.set_getremote(true);
    const std::string request = list.SerializeAsString();
    GetRobotsGo(In(request));
  }
  void Connect() {
    qox::sdk::ChosenRobotProto chosen;
    chosen.mutable_chosenone()->set_robot_id("r-1");
    chosen.mutable_chosenone()->set_name("Sim");
    chosen.mutable_chosenone()->mutable_robot_state()->set_available(true);
    chosen.mutable_chosenone()->mutable_robot_state()->set_networkmode("remote");
    Ok(ConnectGo(In(chosen.SerializeAsString())));
  }
  void Open(const char* name) {
    qox::sdk::OpenModalityProto open;
    open.set_modalityname(name);
    Ok(OpenModalityGo("r-1", In(open.SerializeAsString())));
  }

  // Longer than the heap string's short form, so the wipe of a heap block shows.
  static constexpr char kPassword[] = "s3cret-long-enough-for-the-heap";
  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  qox_test::RobotPeer robot_;
};

TEST_F(ClientExportsTest, LatencyTrackersComeWithConnectAndOpenAndAreFedByReads) {
  Start();
  Connect();
  capi::Client& client = capi::TheClient();
  EXPECT_EQ(client.LatencyTrackerForTesting("r-1", "proprioception"), nullptr);
  Open("proprioception");
  auto first = client.LatencyTrackerForTesting("r-1", "proprioception");
  ASSERT_NE(first, nullptr);
  // The name comes from the connect request; the tracker reports once a
  // window of reads has closed.
  EXPECT_TRUE(qox_test::WaitUntil(
      [&] {
        qox::sdk::GetModalityProto reply;
        const CMessage m = GetModalityGo("r-1", "proprioception", 0);
        reply.ParseFromArray(m.data, static_cast<int>(m.len));
        return first->GetPerf().mAverageFPS > 0;
      },
      30s));
  EXPECT_EQ(first->GetPerf().mRobotName, "Sim");
  EXPECT_EQ(first->GetPerf().mDescription, "End to End Latency");
  // A second open replaces the tracker; a disconnect removes the robot's.
  Open("proprioception");
  auto second = client.LatencyTrackerForTesting("r-1", "proprioception");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_LE(second->GetPerf().mAverageFPS, 0);
  Ok(DisconnectGo("r-1"));
  EXPECT_EQ(client.LatencyTrackerForTesting("r-1", "proprioception"), nullptr);
}

TEST_F(ClientExportsTest, TheStoredPasswordIsClearedByAResetAndByClosing) {
  Start();
  capi::Client& client = capi::TheClient();
  EXPECT_EQ(client.StoredLoginForTesting().password(), kPassword);
  Connect();  // the robot's own login uses it
  Ok(DisconnectGo("r-1"));
  // A new setup forgets the login.
  qox::sdk::SetupClientProto setup;
  setup.set_logdir("exports");
  Ok(SetupGo(In(setup.SerializeAsString())));
  EXPECT_EQ(client.StoredLoginForTesting().password(), "");
  EXPECT_EQ(client.StoredLoginForTesting().username(), "");
  // So does closing the client.
  SetUpAndLogIn();
  EXPECT_EQ(client.StoredLoginForTesting().password(), kPassword);
  CloseClientInterfaceGo();
  EXPECT_EQ(client.StoredLoginForTesting().password(), "");
}

}  // namespace
