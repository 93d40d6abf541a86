// The client's connect attempts with a remote robot, on the client object
// itself so its five-second pause between attempts can be shortened.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "capi/client.h"
#include "fixtures/cloud_fixture.h"
#include "fixtures/rtc_robot_fixture.h"
#include "fixtures/smtp_fixture.h"
#include "orvane_perf/log.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane_error::Error;

// Counts matches that do not overlap, since each search resumes after the previous match: "aa"
// occurs twice in "aaaa". The text must not be empty, or the search would not advance.
size_t LogCount(const std::string& text) {
  const std::string log = orvane_perf::CurrentLogCopy();
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

class ClientConnectTest : public ::testing::Test {
 protected:
  void TearDown() override { client_.CloseClientInterface(); }

  // Brings up the cloud, settings, robot and client in that order, because the settings are
  // written from the running cloud and must exist before the client is set up. It returns void
  // because the ASSERT macros require it.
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
    // The listing is a required step: ConnectCommon refuses an id that is not in the last list.
    qox::sdk::GetRobotsProtoRequest list;
    list.set_getremote(true);
    ASSERT_EQ(client_.GetRobots(list).robots_size(), 1);
  }

  // Sets an id that matches the listed robot and marks it available; without either, ConnectCommon
  // would return before the first attempt.
  Error Connect() {
    qox::sdk::ChosenRobotProto chosen;
    chosen.mutable_chosenone()->set_robot_id("r-1");
    chosen.mutable_chosenone()->mutable_robot_state()->set_available(true);
    chosen.mutable_chosenone()->mutable_robot_state()->set_networkmode("remote");
    return client_.ConnectCommon(chosen);
  }

  // Connect requests the client sent.
  size_t Connects() {
    // A message without a client_type counts as 0 and is left out.
    size_t n = 0;
    for (auto& m : cloud_.Messages(9)) n += m.value("client_type", 0) == 2 ? 1 : 0;
    return n;
  }

  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  qox_test::RobotPeer robot_;
  // Declared last and so destroyed first, while the servers and the home folder it uses still
  // exist.
  capi::Client client_;
};

TEST_F(ClientConnectTest, AFailedAttemptIsDisconnectedAndTheNextOneConnects) {
  // The cloud refuses the first connect request (not a stop code); the second
  // reaches the robot.
  Start({{"9", {{{"kind", "fail"}, {"code", 36}, {"text", "Robot not ready"}}, "reply"}}}, 30000);
  Error err = Connect();
  ASSERT_TRUE(orvane_error::IsSuccess(err)) << orvane_error::ToString(err);
  // One refused request plus the one that reached the robot.
  EXPECT_EQ(Connects(), 2u);
  EXPECT_EQ(LogCount("Connection Attempt 1 of 3: Error connecting to robot r-1 : Robot not ready"), 1u);
  // The failed attempt's disconnect closed the robot's connection: the second
  // attempt dialled and logged in again (user login, robot login, re-login).
  EXPECT_EQ(cloud_.Messages(2).size(), 3u);
  EXPECT_EQ(cloud_.Messages(14).size(), 1u);

  // Opening a modality shows that the second session is the one in the table and is usable, beyond
  // Connect having returned success.
  qox::sdk::OpenModalityProto open;
  open.set_modalityname("motor");
  EXPECT_TRUE(orvane_error::IsSuccess(client_.OpenModality("r-1", open)));
  EXPECT_TRUE(orvane_error::IsSuccess(client_.Disconnect("r-1")));
}

// The cloud never answers, so each attempt runs into the 300 ms reply wait. With the 50 ms pauses
// the test takes about a second rather than the 15 s of default pauses.
TEST_F(ClientConnectTest, ThreeFailedAttemptsReturnTheLastFailure) {
  Start({{"9", {"silent"}}}, 300);
  Error err = Connect();
  ASSERT_TRUE(orvane_error::IsFailure(err));
  // This code is not among the stop codes; otherwise only one request would have been sent.
  EXPECT_EQ(err->code(), 41);
  EXPECT_EQ(err->description(), "Offer timed out");
  EXPECT_EQ(Connects(), 3u);
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(LogCount("Connection Attempt " + std::to_string(attempt) + " of 3"), 1u);
  // The line is logged after every retryable failure, the last included, hence three and not two.
  EXPECT_EQ(LogCount("Attempting again in 5 seconds..."), 3u);
}

}  // namespace
