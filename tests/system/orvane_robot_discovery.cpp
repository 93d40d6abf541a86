/*
 * Checks how robots are found through the companion hub, on this machine, on the local network and
 * in the cloud, and how a chosen robot is checked again before use. DiscoveryFixture gives each
 * test a home with settings and a running log, since several checks read the log to see which
 * searches took place. Derived fixtures add a locked port with an HTTP server, or a pair of
 * network namespaces. The tests set up a peer, call the discovery function, then compare the
 * robots and the separate local and remote errors.
 */
#include "orvane/robot_discovery.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/netns_fixture.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/hub/local_http_fixture.h"
#include "orvane_perf/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvane_msgs::RobotDetails;

// With withState false the robot_state field stays unset; the tests use such a record as an answer
// that must not count as a robot.
std::string Serialized(const std::string& id, bool withState = true, const std::string& mode = "") {
  RobotDetails r;
  r.set_robot_id(id);
  r.set_name("Robot " + id);
  if (withState) {
    r.mutable_robot_state()->set_available(true);
    r.mutable_robot_state()->set_networkmode(mode);
  }
  return r.SerializeAsString();
}

class DiscoveryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before WriteSettings, because opening an output stream does not create missing
    // folders.
    fs::create_directories(home_.path() / ".qox");
    ASSERT_EQ(orvane_perf::StartLogging("discovery", "discovery"), nullptr);
    WriteSettings(json::object());
  }
  void TearDown() override { orvane_perf::CloseLogging(); }

  // Rewrites the whole file from the defaults each time, with extra overriding them. Passing an
  // empty object therefore undoes an earlier override, such as a shortened timeout.
  void WriteSettings(json extra) {
    json settings = {{"discovery_delay_ms", 50},
                     {"discovery_time_limit_ms", 1000},
                     {"hub_download_url", "https://hub.example.test/get"}};
    settings.update(extra);
    // A port other than 0 means the cloud server is running, and the settings must then describe
    // it as well.
    if (cloud_.port() != 0) {
      qox_test::WriteCloudSettings(home_.path(), cloud_, settings);
    } else {
      std::ofstream(home_.path() / ".qox/settings.json", std::ios::trunc) << settings.dump();
    }
  }
  // The settings are written again after the start because the port is known only then, and the
  // websocket opens last. A failed ASSERT leaves just this helper, not the calling test.
  void StartCloud(json script) {
    script["check_token"] = false;
    ASSERT_TRUE(cloud_.Start({.dir = home_.path() / "cloud", .script = script}));
    WriteSettings(json::object());
    ASSERT_EQ(ws_.OpenChannel(static_cast<uint16_t>(cloud_.port()), "127.0.0.1"), nullptr);
  }
  static void ExpectFailure(const Error& err, int32_t code, const std::string& part) {
    // Stops before err is dereferenced; as in any void helper, the calling test still continues.
    ASSERT_TRUE(orvane_error::IsFailure(err)) << "expected code " << code;
    EXPECT_EQ(err->code(), code) << err->description();
    EXPECT_NE(err->description().find(part), std::string::npos) << err->description();
  }
  // Searches everything logged since SetUp, so a negative check covers the whole test up to that
  // point.
  bool Logged(const std::string& text) { return orvane_perf::CurrentLogCopy().find(text) != std::string::npos; }

  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  orvane_transport::WebsocketTransport ws_;
  orvane_msgs::UserDetails user_;
  orvane_msgs::GeoRangeStruct geo_;
};

// ---- the companion hub ------------------------------------------------------

class HubTest : public DiscoveryFixture {
 protected:
  // Declared before hub_ and so destroyed after it: the port stays reserved until the server is
  // gone.
  qox_test::PortLock lock_{qox_test::kHubPort};
  qox_test::HttpServer hub_;
  bool StartHub(const std::string& body, bool silent = false) {
    return hub_.Start({.port = qox_test::kHubPort, .body = body, .silent = silent, .dir = home_.path() / "hub"});
  }
};

TEST_F(HubTest, RobotsAsTheHubGivesThem) {
  // The keys are deliberately in mixed case ("NAME", "NetworkMode", "remotesearcherror"), and the
  // checks below require their values to be found all the same.
  ASSERT_TRUE(StartHub(R"({
    "Robots": [{"robot_id": "hub-1", "NAME": "Desk arm", "join_date": 1700000000,
                "robot_config": {"input_modalities": ["motor"]},
                "robot_state": {"available": true, "NetworkMode": "local", "IP": "192.0.2.9"}}],
    "localSearchError": {"Success": true},
    "remotesearcherror": {"Success": false, "Code": 5, "Description": "cloud down"}})"));
  // Local and remote search are both requested, but the final true selects the hub, whose answer
  // also supplies the two errors.
  auto [robots, local, remote] = GetRobots(ws_, user_, true, true, geo_, true);
  ASSERT_EQ(robots.size(), 1u);
  EXPECT_EQ(robots[0].robot_id(), "hub-1");
  EXPECT_EQ(robots[0].name(), "Desk arm");
  EXPECT_EQ(robots[0].join_date(), 1700000000);
  EXPECT_EQ(robots[0].robot_state().ip(), "192.0.2.9");       // unchanged
  EXPECT_EQ(robots[0].robot_state().networkmode(), "local");  // unchanged
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->success());
  ExpectFailure(remote, 5, "cloud down");
  EXPECT_FALSE(Logged("Starting local scan"));  // the hub alone answers
}

TEST_F(HubTest, UnreachableSilentAndUnreadableHub) {
  // The text runs "getGet" together because the download URL from the settings ends in "get" and
  // the request error starting with "Get" follows directly.
  const std::string unreachable =
      "Failed to connect to the QOX HUB. Please check QOX HUB is installed and running. You can download the latest "
      "QOX HUB from https://hub.example.test/getGet \"http://127.0.0.1:3423/api/robots\": ";
  // Nothing listens on the port (the lock keeps other tests' hubs away).
  auto [none, local, remote] = GetRobots(ws_, user_, true, true, geo_, true);
  EXPECT_TRUE(none.empty());
  ExpectFailure(local, 62, unreachable);
  // One hub request stands in for both searches, so its failure is reported in both places.
  EXPECT_EQ(local, remote);
  EXPECT_TRUE(Logged(unreachable));

  // A hub that never answers is given up after the time limit.
  WriteSettings({{"local_http_timeout_ms", 300}});
  ASSERT_TRUE(StartHub("", /*silent=*/true));
  auto [none2, silentErr, silentRemote] = GetRobots(ws_, user_, false, false, geo_, true);
  ExpectFailure(silentErr, 62, unreachable);
  // Frees the port for the next server and then restores the normal timeout, so the unreadable
  // answer is not judged under the 300 ms limit.
  hub_.Stop();
  WriteSettings(json::object());

  ASSERT_TRUE(StartHub("<html>not a robot list</html>"));
  auto [none3, badErr, badRemote] = GetRobots(ws_, user_, false, false, geo_, true);
  // A hub that answers with something unreadable gives code 15, as opposed to 62 for one that
  // cannot be reached or stays silent.
  ExpectFailure(badErr, 15,
                "Failed to get selected robot from the QOX HUB. Please check that you have selected a robot in your "
                "QOX HUB");
  EXPECT_EQ(badErr, badRemote);
}

TEST_F(HubTest, AvailabilityRecheckUsesTheHubList) {
  ASSERT_TRUE(StartHub(R"({"robots": [
    {"robot_id": "on", "robot_state": {"available": true, "NetworkMode": "local"}},
    {"robot_id": "off", "robot_state": {"available": false, "NetworkMode": "local"}}]})"));
  RobotDetails chosen;
  chosen.mutable_robot_state()->set_networkmode("local");
  // The caller's copy always claims to be available, so the results for "off" and "gone" can come
  // only from the fresh hub list.
  chosen.mutable_robot_state()->set_available(true);
  struct Case {
    const char* id;
    int32_t code;
    const char* text;
  } cases[] = {{"on", 0, ""},
               {"off", 5, "Robot with id off is not available"},
               {"gone", 5, "Robot with id gone does not exist"}};
  for (const Case& c : cases) {
    chosen.set_robot_id(c.id);
    auto [found, err] = CheckRobotAvailability(ws_, chosen, user_, geo_, true);
    if (c.code == 0) {
      EXPECT_TRUE(orvane_error::IsSuccess(err));
      EXPECT_EQ(found.robot_id(), "on");
    } else {
      ExpectFailure(err, c.code, c.text);
      // ExpectFailure only looks for a part of the text; this requires the description to be
      // exactly that.
      EXPECT_EQ(err->description(), c.text);
    }
  }
}

// ---- the robot on this machine ---------------------------------------------

class LocalhostRobotTest : public DiscoveryFixture {
 protected:
  qox_test::PortLock lock_{qox_test::kLocalRobotPort};
  qox_test::HttpServer robot_;
};

TEST_F(LocalhostRobotTest, Answers) {
  // "robot" and "failure" are the expected results. Both false means a quiet "no robot here",
  // which an empty answer and a record without state must give.
  struct Case {
    std::string body;
    bool silent;
    bool robot;
    bool failure;
  } cases[] = {
      {Serialized("same", true, "remote"), false, true, false},
      {"", false, false, false},                       // empty answer: no robot, no failure
      {Serialized("stateless", false), false, false, false},
      {"\xff\xff\xff", false, false, true},            // not a record
      {"", true, false, true},                         // never answers: the time limit
  };
  for (const Case& c : cases) {
    // Traces the length because one body holds bytes that are not printable text.
    SCOPED_TRACE(c.body.size());
    // Only the silent robot is waited for briefly.
    WriteSettings(c.silent ? json{{"local_http_timeout_ms", 300}} : json::object());
    ASSERT_TRUE(robot_.Start(
        {.port = qox_test::kLocalRobotPort, .body = c.body, .silent = c.silent, .dir = home_.path() / "robot"}));
    auto [robot, err] = GetLocalhostRobot(user_);
    EXPECT_EQ(robot.has_value(), c.robot);
    EXPECT_EQ(orvane_error::IsFailure(err), c.failure);
    if (robot) {
      EXPECT_EQ(robot->robot_id(), "same");
      // The record said "remote" and carried no address; a robot answering on this machine must
      // come back as local at the loopback address.
      EXPECT_EQ(robot->robot_state().ip(), "127.0.0.1");
      EXPECT_EQ(robot->robot_state().networkmode(), "local");
    }
    // The next case starts a new server on the same port.
    robot_.Stop();
  }
  // Nothing listens now, and a refused connection is a failure, unlike the empty answer above.
  auto [nobody, err] = GetLocalhostRobot(user_);
  EXPECT_FALSE(nobody);
  EXPECT_TRUE(orvane_error::IsFailure(err));
}

// ---- the cloud ---------------------------------------------------------------

TEST_F(DiscoveryFixture, RemoteOnlyAndAvailabilityRecheck) {
  StartCloud({{"robots",
               {{{"robot_id", "r-up"}, {"robot_state", {{"available", true}}}},
                {{"robot_id", "r-down"}, {"robot_state", {{"available", false}}}}}}});
  // Only the remote search is requested, so the local error stays null instead of becoming a
  // success value.
  auto [robots, local, remote] = GetRobots(ws_, user_, false, true, geo_, false);
  ASSERT_EQ(robots.size(), 2u);
  EXPECT_EQ(local, nullptr);  // not asked
  EXPECT_TRUE(orvane_error::IsSuccess(remote));
  EXPECT_TRUE(Logged("Getting robots from remote platform"));
  EXPECT_TRUE(Logged("Found 2 robot/s on the remote network"));
  EXPECT_FALSE(Logged("Starting local scan"));

  RobotDetails chosen;
  chosen.set_robot_id("r-down");
  chosen.mutable_robot_state()->set_networkmode("remote");
  chosen.mutable_robot_state()->set_available(true);  // the host's older list said so
  ExpectFailure(CheckRobotAvailability(ws_, chosen, user_, geo_, false).second, 5,
                "Robot with id r-down is not available");
  chosen.set_robot_id("r-up");
  auto [found, err] = CheckRobotAvailability(ws_, chosen, user_, geo_, false);
  EXPECT_TRUE(orvane_error::IsSuccess(err));
  EXPECT_EQ(found.robot_state().networkmode(), "remote");

  // An empty or unknown mode names no place to ask, so the check fails with code 1 and the error
  // names the mode or says that there is none.
  for (const char* mode : {"", "carrier-pigeon"}) {
    chosen.mutable_robot_state()->set_networkmode(mode);
    auto [none, modeErr] = CheckRobotAvailability(ws_, chosen, user_, geo_, false);
    ExpectFailure(modeErr, 1, *mode ? mode : "no network mode");
  }
  // The list plus the checks of r-down and r-up make three; the two bad modes add no request.
  EXPECT_EQ(cloud_.Messages(8).size(), 3u);  // the list, then one re-check per known mode
}

// ---- the local network (two network namespaces) ----------------------------

class LocalNetworkTest : public DiscoveryFixture {
 protected:
  // Skips the test, giving the reason, where the namespaces cannot be created. The base SetUp runs
  // first, so the settings and the log are ready for the test body.
  void SetUp() override {
    DiscoveryFixture::SetUp();
    std::string why;
    if (!net_.Create(&why)) GTEST_SKIP() << why;
  }
  qox_test::NetnsPair net_;
};

TEST_F(LocalNetworkTest, ProbeCarriesNoSecretsAndAnswersBecomeLocalRobots) {
  // The extra addresses let one peer answer as three different machines.
  ASSERT_TRUE(net_.AddAddressB("10.213.0.3/24"));
  ASSERT_TRUE(net_.AddAddressB("10.213.0.4/24"));
  // The robot on "this machine" of namespace A.
  qox_test::HttpServer same;
  ASSERT_TRUE(same.Start({.port = kLocalRobotPort, .body = Serialized("same-machine", true),
                          .netns = net_.a, .dir = home_.path() / "same"}));

  std::string probe;
  std::atomic<bool> ready{false};
  std::thread robots = qox_test::NetnsPair::ThreadIn(net_.b, [&] {
    qox_test::MulticastPeer peer(net_.vethB, "239.255.255.250", 25738);
    // Set once the peer exists. The search waits for it, because a multicast probe sent before
    // anyone listens would be lost.
    ready = true;
    if (auto p = peer.Receive(5s)) probe = *p;
    peer.Send(Serialized("lan-1", true, "remote"), qox_test::NetnsPair::kAddrB);  // claims remote
    peer.Send("\x08\x96\x01 not a robot", "10.213.0.3");                       // another client
    peer.Send(Serialized("no-state", false), "10.213.0.4");
  });
  while (!ready) std::this_thread::sleep_for(1ms);

  // The token and password are filled in so that their absence from the captured probe means
  // something; the email and city are expected to arrive.
  user_.set_securitytoken("session-token");
  user_.mutable_user()->set_email("ann@example.test");
  user_.mutable_user()->set_password("s3cret");
  user_.mutable_location()->set_city("Leeds");
  std::vector<RobotDetails> found;
  Error err;
  qox_test::NetnsPair::RunIn(net_.a, [&] { std::tie(found, err) = GetLocalRobots(user_); });
  // After the join, probe can be read without a race and all the answers have been sent.
  robots.join();

  EXPECT_TRUE(orvane_error::IsSuccess(err));
  // Four answers give two robots: the unreadable one and the record without state are dropped
  // without making the search fail.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].robot_id(), "lan-1");
  // The address is that of the sender, and the claimed "remote" is replaced by "local".
  EXPECT_EQ(found[0].robot_state().ip(), qox_test::NetnsPair::kAddrB);
  EXPECT_EQ(found[0].robot_state().networkmode(), "local");
  EXPECT_EQ(found[1].robot_id(), "same-machine");  // the same-machine robot comes last
  EXPECT_EQ(found[1].robot_state().ip(), "127.0.0.1");

  orvane_msgs::UserDetails sent;
  ASSERT_TRUE(sent.ParseFromString(probe));
  EXPECT_EQ(sent.user().email(), "ann@example.test");
  EXPECT_EQ(sent.location().city(), "Leeds");
  // The password and token were set on user_ above, so empty values here show that the probe was
  // built without them.
  EXPECT_EQ(sent.user().password(), "");
  EXPECT_EQ(sent.securitytoken(), "");
  EXPECT_TRUE(Logged("Starting local scan"));
  EXPECT_TRUE(Logged(std::string("Connection received from ") + qox_test::NetnsPair::kAddrB));
}

TEST_F(LocalNetworkTest, LocalThenRemote) {
  StartCloud({{"robots", {{{"robot_id", "cloud-1"}, {"robot_state", {{"available", true}}}}}}});
  std::atomic<bool> ready{false};
  std::thread robots = qox_test::NetnsPair::ThreadIn(net_.b, [&] {
    qox_test::MulticastPeer peer(net_.vethB, "239.255.255.250", 25738);
    ready = true;
    // Waits for the probe before answering, so that the reply arrives while the search is
    // listening; the content does not matter here.
    peer.Receive(5s);
    peer.Send(Serialized("lan-1", true));
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  // The websocket was opened from the test's own namespace; only the search runs in A.
  std::vector<RobotDetails> found;
  Error local, remote;
  qox_test::NetnsPair::RunIn(net_.a, [&] { std::tie(found, local, remote) = GetRobots(ws_, user_, true, true, geo_, false); });
  robots.join();
  ASSERT_EQ(found.size(), 2u);
  // Local robots come before remote ones in the combined list.
  EXPECT_EQ(found[0].robot_id(), "lan-1");
  EXPECT_EQ(found[1].robot_id(), "cloud-1");
  EXPECT_TRUE(orvane_error::IsSuccess(local));
  EXPECT_TRUE(orvane_error::IsSuccess(remote));
  EXPECT_TRUE(Logged("Found 1 robot/s on the local network"));
  EXPECT_TRUE(Logged("Found 1 robot/s on the remote network"));
}

}  // namespace
}  // namespace orvane
