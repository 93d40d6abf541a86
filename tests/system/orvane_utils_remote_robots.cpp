/*
 * Drives GetRemoteRobots over a websocket to a scripted cloud server and checks the robot list,
 * the error and the caller's security token after each kind of reply. A test calls Start first,
 * which launches the server, writes settings that point at it and opens the channel the request
 * then travels on. The script answers action 8, and cloud_.Messages(8) gives back the requests
 * that arrived. The state to watch is the token in user_: a good reply with data replaces it,
 * while an empty reply or a failure leaves it alone.
 */
#include "orvane_utils/remote_robots.h"

#include <gtest/gtest.h>

#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/scoped_home.h"
#include "orvane_perf/log.h"

namespace orvane_utils {
namespace {

using nlohmann::json;

class RemoteRobotsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(orvane_perf::StartLogging("robots", "robots"), nullptr); }
  void TearDown() override { orvane_perf::CloseLogging(); }

  // behaviour is an array with one step per request, each a bare name or an object with details.
  // The port exists only once the server runs, so settings and channel come after cloud_.Start.
  void Start(json behaviour) {
    // r1 starts as "local" and r2 has no robot_state at all, so a "remote" seen later must have
    // been set by GetRemoteRobots.
    json script = {{"check_token", false},
                   {"robots",
                    {{{"robot_id", "r1"}, {"name", "One"}, {"robot_state", {{"available", true}, {"NetworkMode", "local"}}}},
                     {{"robot_id", "r2"}, {"name", "Two"}}}},
                   {"behaviour", {{"8", std::move(behaviour)}}}};
    ASSERT_TRUE(cloud_.Start({.dir = home_.path() / "cloud", .script = script}));
    qox_test::WriteCloudSettings(home_.path(), cloud_);
    ASSERT_EQ(ws_.OpenChannel(static_cast<uint16_t>(cloud_.port()), "127.0.0.1"), nullptr);
    user_.set_securitytoken("old-token");
    // Both values are exact in binary (103/2 and -1/4), so they can be compared with EXPECT_EQ
    // after the round trip.
    geo_.set_upperlat(51.5);
    geo_.set_lowerlong(-0.25);
  }

  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  orvane_transport::WebsocketTransport ws_;
  orvane_msgs::UserDetails user_;
  orvane_msgs::GeoRangeStruct geo_;
};

TEST_F(RemoteRobotsTest, RobotsComeBackRemoteWithTheNewToken) {
  Start({"reply"});
  auto [robots, err] = GetRemoteRobots(ws_, user_, geo_);
  ASSERT_TRUE(orvane_error::IsSuccess(err));
  // Success also comes with an error record, so callers must use IsSuccess and not a null check.
  ASSERT_NE(err, nullptr);
  ASSERT_EQ(robots.size(), 2u);
  EXPECT_EQ(robots[0].robot_id(), "r1");
  EXPECT_EQ(robots[0].robot_state().networkmode(), "remote");
  EXPECT_TRUE(robots[0].robot_state().available());
  EXPECT_EQ(robots[1].robot_state().networkmode(), "remote");  // given a state record
  EXPECT_EQ(user_.securitytoken(), "token-1");
  EXPECT_NE(orvane_perf::CurrentLogCopy().find("Received list of 2 robots"), std::string::npos);

  auto requests = cloud_.Messages(8);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["state"], 0);
  EXPECT_EQ(requests[0]["success"], false);
  EXPECT_EQ(requests[0]["client_type"], 2);
  EXPECT_EQ(requests[0]["token"], "old-token");
  EXPECT_EQ(requests[0]["sender"], "");
  orvane_msgs::GeoRangeStruct sent;
  ASSERT_TRUE(sent.ParseFromString(qox_test::RecordData(requests[0])));
  EXPECT_EQ(sent.upperlat(), 51.5);
  EXPECT_EQ(sent.lowerlong(), -0.25);
}

TEST_F(RemoteRobotsTest, EmptyReplyKeepsTheToken) {
  Start({"empty_data"});
  auto [robots, err] = GetRemoteRobots(ws_, user_, geo_);
  EXPECT_TRUE(orvane_error::IsSuccess(err));
  EXPECT_TRUE(robots.empty());
  EXPECT_EQ(user_.securitytoken(), "old-token");
  EXPECT_NE(orvane_perf::CurrentLogCopy().find("Received list of 0 robots"), std::string::npos);
}

// Failures: empty list, token kept.
TEST_F(RemoteRobotsTest, FailuresKeepTheToken) {
  // wsOpen tells whether the channel survives: an answer that arrives, however wrong, leaves it
  // open, while a timeout or a dropped connection closes it.
  struct Case {
    json step;
    int32_t code;
    const char* text;
    bool wsOpen;
  } cases[] = {
      {{{"kind", "fail"}, {"code", 5}, {"text", "Robots unavailable"}}, 5, "Robots unavailable", true},
      {"fail_no_error", 29, "unexpected answer to the get robots request", true},
      {"wrong_action", 29, "unexpected answer to the get robots request: action 7", true},
      {"request_state", 29, "state 0", true},
      {"bad_data", 12, "parse", true},
      {"silent", 29, "i/o timeout", false},
      {"drop", 29, "EOF", false},
  };
  json steps = json::array();
  for (auto& c : cases) steps.push_back(c.step);
  // One server plays the steps in order, so the loop below must make exactly one request per case,
  // in the same order.
  Start(steps);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step.dump());
    // Only the silent server is waited for briefly.
    if (c.step == "silent") qox_test::WriteCloudSettings(home_.path(), cloud_, {{"reply_wait_ms", 300}});
    // The silent case leaves the channel closed, so the drop case after it has to dial again.
    if (!ws_.IsConnected()) {
      ASSERT_EQ(ws_.OpenChannel(static_cast<uint16_t>(cloud_.port()), "127.0.0.1"), nullptr);
    }
    auto [robots, err] = GetRemoteRobots(ws_, user_, geo_);
    ASSERT_TRUE(orvane_error::IsFailure(err));
    EXPECT_EQ(err->code(), c.code);
    EXPECT_NE(err->description().find(c.text), std::string::npos) << err->description();
    EXPECT_TRUE(robots.empty());
    EXPECT_EQ(user_.securitytoken(), "old-token");
    EXPECT_EQ(ws_.IsConnected(), c.wsOpen);
  }
}

}  // namespace
}  // namespace orvane_utils
