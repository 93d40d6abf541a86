// Login, robot lists and the connect checks through the exported C functions,
// loaded with dlopen as a host does, against the fake cloud, the hub and robots
// on a local network made of two network namespaces.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/netns_fixture.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/common/test_ca.h"
#include "fixtures/host/host_library.h"
#include "fixtures/host/host_schema.h"
#include "fixtures/hub/local_http_fixture.h"
#include "fixtures/hub/secrets_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace gp = google::protobuf;
using namespace std::chrono_literals;
using host::AsCMessage;
using host::GetBool;
using host::GetInt;
using host::GetString;
using nlohmann::json;

// Compared as a prefix of the error text. Its last part is the hub_download_url that WriteSettings
// puts in the settings, so the two have to be changed together.
const char kHubText[] =
    "Failed to connect to the QOX HUB. Please check QOX HUB is installed and running. You can download the latest "
    "QOX HUB from https://hub.example.test/get";
// Compared with the end of the error text, because the beginning holds a path and the system's
// reason. It depends on hub_download_url as well.
const char kNotFoundTail[] =
    "Local credentials file not found.\nThis either means QOX Hub is not logged in or not installed.\n"
    "Please login via the QOX HUB or download and install the latest QOX HUB from https://hub.example.test/get";

// The error fields of a reply as plain values, so that tests can compare them without the message
// they came from.
struct Answer {
  bool success;
  int64_t code;
  std::string text;
};

class LoginExportsTest : public ::testing::Test {
 protected:
  // The schema and the library are loaded once and shared by all tests of the suite. State inside
  // the library therefore lasts from one test to the next unless TearDown closes the client.
  static void SetUpTestSuite() {
    schema = new host::HostSchema(host::SchemaDir());
    lib = new host::HostLibrary(QOX_LIBRARY_PATH);
  }

  // Settings, key and credentials are all written into this directory, so it must exist first.
  void SetUp() override { fs::create_directories(home_.path() / ".qox"); }
  void TearDown() override { lib->CloseClientInterfaceGo(); }

  void StartCloud(json script = json::object(), json settings = json::object()) {
    // Defaults are filled in per key: a test that passes only "behaviour" still gets the account
    // and both robots, while one that passes "users" replaces the whole account list.
    if (!script.contains("users"))
      script["users"] = {{{"email", "ann@example.test"}, {"password", "s3cret"}, {"user_id", "u-7"}}};
    // One available and one unavailable robot, so the connect checks can be tried against both.
    if (!script.contains("robots"))
      script["robots"] = {
          {{"robot_id", "r-up"}, {"name", "Up"}, {"robot_state", {{"available", true}}}},
          {{"robot_id", "r-down"}, {"name", "Down"}, {"robot_state", {{"available", false}}}}};
    ASSERT_TRUE(cloud_.Start({.dir = home_.path() / "cloud", .script = script}));
    // Only after the start, as the settings need the port the cloud is listening on.
    WriteSettings(settings);
  }
  // Builds the whole file anew on each call, so extra values from an earlier call are dropped
  // unless they are passed again.
  void WriteSettings(json extra = json::object()) {
    // Peer connections of remote sessions gather candidates on loopback only.
    json settings = {{"ice_local_addresses", {"127.0.0.1"}},
                     {"discovery_delay_ms", 50},
                     {"discovery_time_limit_ms", 1000},
                     {"credentials_key_file", "cipher.key"},
                     {"hub_download_url", "https://hub.example.test/get"}};
    // Values from the test replace defaults of the same name.
    settings.update(extra);
    // Port 0 means the cloud was not started in this test. The settings are then written by hand
    // and lead to a port that refuses the dial.
    if (cloud_.port() != 0) {
      qox_test::WriteCloudSettings(home_.path(), cloud_, settings);
    } else {
      settings["cloud_port"] = 1;  // nothing listens there
      // The three TLS files must already exist, or a login would fail on them before it reaches
      // the dial. LoginFailures creates them first.
      const fs::path tls = home_.path() / "cloud";
      settings["tls_ca_file"] = (tls / "ca.pem").string();
      settings["tls_cert_file"] = (tls / "client.pem").string();
      settings["tls_key_file"] = (tls / "client.key").string();
      std::ofstream(home_.path() / ".qox/settings.json", std::ios::trunc) << settings.dump();
    }
    // The file name has to match credentials_key_file above, and the key is the one
    // WriteCredentials needs for a file the library can read.
    qox_test::WriteFileMode(home_.path() / ".qox/cipher.key", key_, 0600);
  }
  // The key is a parameter so that a test can also write a file that the library's own key does
  // not open.
  void WriteCredentials(const std::string& plain, const std::string& key) {
    qox_test::WriteFileMode(home_.path() / ".qox/credentials.trv", qox_test::CredentialsFileBytes(plain, key), 0600);
  }

  // The prefix picks an error nested in a larger reply: "localSearchError" reads
  // "localSearchError.Success", while an empty prefix reads "Success" at the top level.
  static Answer Read(const char* type, CMessage m, const std::string& prefix = "") {
    auto reply = schema->Decode(type, m);
    EXPECT_NE(reply, nullptr);
    // Returns a recognisable answer with code -1, so the test fails on its comparisons instead of
    // reading through a null pointer.
    if (!reply) return {false, -1, "reply did not parse"};
    const std::string p = prefix.empty() ? "" : prefix + ".";
    return {GetBool(*reply, p + "Success"), GetInt(*reply, p + "Code"), GetString(*reply, p + "Description")};
  }
  static Answer Call(CMessage (*fn)(CMessage), const char* requestType, const std::string& text) {
    // Requests are written in protobuf text format and encoded here. The bytes have to outlive the
    // call, since the C struct only refers to them.
    std::string bytes = schema->Encode(requestType, text);
    return Read("qox.common.Error", fn(AsCMessage(bytes)));
  }
  static void ExpectAnswer(const Answer& a, bool success, int64_t code, const std::string& text) {
    EXPECT_EQ(a.success, success) << a.text;
    EXPECT_EQ(a.code, code) << a.text;
    EXPECT_EQ(a.text, text);
  }

  Answer SetupClient() { return Call(lib->SetupGo, "qox.sdk.SetupClientProto", "logDir: 'e2e' audio_params { Backends: 'notinternal' }"); }
  Answer Login(const std::string& text) { return Call(lib->LoginUserGo, "qox.sdk.LoginProto", text); }
  Answer Connect(const std::string& robotText) {
    return Call(lib->ConnectGo, "qox.sdk.ChosenRobotProto", "chosenOne { " + robotText + " }");
  }

  // The three lists run in parallel: index i is the same robot in each, in the order of the reply.
  struct Robots {
    std::vector<std::string> ids, modes, addresses;
    Answer local, remote;
  };
  static Robots GetRobots(const std::string& text) {
    std::string bytes = schema->Encode("qox.sdk.GetRobotsProtoRequest", text);
    CMessage m = lib->GetRobotsGo(AsCMessage(bytes));
    Robots out;
    // One reply carries two separate errors, one for the local search and one for the remote one,
    // and both are read even if only one search was asked for.
    out.local = Read("qox.sdk.GetRobotsProtoReply", m, "localSearchError");
    out.remote = Read("qox.sdk.GetRobotsProtoReply", m, "remoteSearchError");
    auto reply = schema->Decode("qox.sdk.GetRobotsProtoReply", m);
    // The message types are known only from the schema loaded at run time, so the repeated field
    // is walked by reflection instead of generated accessors.
    const gp::FieldDescriptor* robots = reply->GetDescriptor()->FindFieldByName("robots");
    const gp::Reflection* r = reply->GetReflection();
    for (int i = 0; i < r->FieldSize(*reply, robots); ++i) {
      const gp::Message& robot = r->GetRepeatedMessage(*reply, robots, i);
      out.ids.push_back(GetString(robot, "robot_id"));
      out.modes.push_back(GetString(robot, "robot_state.NetworkMode"));
      out.addresses.push_back(GetString(robot, "robot_state.IP"));
    }
    return out;
  }

  static inline host::HostSchema* schema = nullptr;
  static inline host::HostLibrary* lib = nullptr;
  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  // Each test has a key of its own, fixed for the life of the fixture, so settings can be
  // rewritten without making the credentials file unreadable.
  const std::string key_ = qox_test::NewCipherKey();
};

// The robot refuses every connect (a stop code), so a connect that passes the
// checks ends after one attempt with the robot's answer.
const json kRobotBusy = {{"9", {{{"kind", "fail"}, {"code", 44}, {"text", "Robot is busy"}}}}};

TEST_F(LoginExportsTest, PasswordLoginRemoteListAndConnectChecks) {
  StartCloud({{"behaviour", kRobotBusy}});
  ExpectAnswer(SetupClient(), true, 0, "");
  ExpectAnswer(Login("username: 'ann@example.test' password: 's3cret'"), true, 0, "");
  // A second login only logs.
  ExpectAnswer(Login("username: 'someone@else' password: 'x'"), true, 0, "");
  // Still one login message at the cloud: the second login was answered with success although its
  // account does not exist, and nothing was sent for it.
  EXPECT_EQ(cloud_.Messages(2).size(), 1u);

  Robots robots = GetRobots("getRemote: true georange { UpperLat: 10 }");
  EXPECT_EQ(robots.ids, (std::vector<std::string>{"r-up", "r-down"}));
  // The cloud's script gives these robots no network mode, yet both come back as "remote".
  EXPECT_EQ(robots.modes, (std::vector<std::string>{"remote", "remote"}));
  // The local search was not requested, and a search that did not run reports success.
  ExpectAnswer(robots.local, true, 0, "");
  ExpectAnswer(robots.remote, true, 0, "");
  // The list request went out on the login connection with the login's token.
  ASSERT_EQ(cloud_.Messages(8).size(), 1u);
  // The fatal check above makes sure there is a message to index.
  EXPECT_EQ(cloud_.Messages(8)[0]["token"], "token-1");
  EXPECT_EQ(cloud_.Messages(8)[0]["conn"], cloud_.Messages(2)[0]["conn"]);

  // Each row is turned away for a different reason: unknown to the cloud, unavailable by the
  // host's own copy, unavailable by the fresh list, an unknown network mode, and finally the
  // robot's own refusal. The second row has code 0 and still fails, so a caller has to look at the
  // success flag and not at the code.
  struct Case {
    std::string robot;
    int64_t code;
    std::string text;
  } cases[] = {
      {"robot_id: 'r-ghost' robot_state { available: true NetworkMode: 'remote' }", 8,
       "Robot with id r-ghost is not present in list of robots"},
      {"robot_id: 'r-down' robot_state { available: false NetworkMode: 'remote' }", 0,
       "Robot with id r-down is not active and/or available"},
      // The host's copy says available; the fresh cloud list does not.
      {"robot_id: 'r-down' robot_state { available: true NetworkMode: 'remote' }", 5,
       "Robot with id r-down is not available"},
      {"robot_id: 'r-up' robot_state { available: true NetworkMode: 'pigeon' }", 1, "pigeon"},
      {"robot_id: 'r-up' robot_state { available: true NetworkMode: 'remote' }", 44, "Robot is busy"},
  };
  // Counts the login made at the top of the test; the five connects then bring it from 2 to 6.
  size_t logins = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.robot);
    ExpectAnswer(Connect(c.robot), false, c.code, c.text);
    // Each connect opened its own connection and logged in again first.
    EXPECT_EQ(cloud_.Messages(2).size(), ++logins);
  }
  // The re-login repeats the stored login on a connection of its own.
  auto last = cloud_.Messages(2).back();
  EXPECT_NE(last["conn"], cloud_.Messages(2)[0]["conn"]);
  auto relogin = schema->Decode("qox.sdk.UserDetails", qox_test::RecordData(last));
  // The password is that of the first login, so the ignored second login did not overwrite what is
  // stored.
  EXPECT_EQ(GetString(*relogin, "User.password"), "s3cret");
}

TEST_F(LoginExportsTest, LoginFailures) {
  // No cloud at all: the dial fails.
  ASSERT_TRUE(qox_test::MakeTestCa(home_.path() / "cloud", "127.0.0.1"));
  // No cloud has been started, so this writes the settings with the port that nobody listens on.
  WriteSettings();
  ExpectAnswer(SetupClient(), true, 0, "");
  Answer noCloud = Login("username: 'ann@example.test' password: 's3cret'");
  EXPECT_EQ(noCloud.code, 27);
  // The rest of the text comes from the system, so only the telling word is checked.
  EXPECT_NE(noCloud.text.find("refused"), std::string::npos) << noCloud.text;
  // Settings that cannot be read: the dial goes to the built-in endpoint and
  // fails on the TLS material that those settings name.
  std::ofstream(home_.path() / ".qox/settings.json", std::ios::trunc) << "{";
  // SetupGo is not called again, so this error shows that the settings file is read anew for the
  // login.
  Answer noSettings = Login("username: 'ann@example.test' password: 's3cret'");
  EXPECT_EQ(noSettings.code, 27);
  EXPECT_EQ(noSettings.text.rfind("unable to load root ca: settings file ", 0), 0u) << noSettings.text;
  EXPECT_NE(noSettings.text.find("is not valid JSON"), std::string::npos) << noSettings.text;

  // Starting the cloud also writes valid settings over the broken file. The script answers the
  // first login message normally and leaves the second without a reply, so the order of the next
  // two logins matters.
  StartCloud({{"behaviour", {{"2", {"reply", "silent"}}}}});
  ExpectAnswer(Login("username: 'ann@example.test' password: 'wrong'"), false, 19, "invalid email or password");
  // The server stays silent: the reply wait ends the login with a read failure.
  WriteSettings({{"reply_wait_ms", 300}});
  ExpectAnswer(Login("username: 'ann@example.test' password: 's3cret'"), false, 29, "i/o timeout");
  // Neither failed login may count as one. The code is 19 as for the wrong password, so the text
  // makes the difference.
  Robots robots = GetRobots("getRemote: true");
  ExpectAnswer(robots.remote, false, 19, "Login needs to be called first");
}

TEST_F(LoginExportsTest, HubCredentialFailures) {
  StartCloud();
  ExpectAnswer(SetupClient(), true, 0, "");
  // No credentials file has been written in this home yet.
  Answer missing = Login("systrayLogin: true");
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.code, 19);
  // The start and the end of the text are checked separately, which leaves the system's reason in
  // between open.
  EXPECT_EQ(missing.text.rfind("open " + (home_.path() / ".qox/credentials.trv").string() + ": ", 0), 0u)
      << missing.text;
  // Without this guard the subtraction below would wrap around for a short text, and substr would
  // throw.
  ASSERT_GE(missing.text.size(), std::string(kNotFoundTail).size());
  EXPECT_EQ(missing.text.substr(missing.text.size() - std::string(kNotFoundTail).size()), kNotFoundTail);

  // Encrypted with a new key instead of key_, so the file is found but cannot be opened with the
  // key named in the settings.
  WriteCredentials("ann@example.test\ns3cret\n1700000000", qox_test::NewCipherKey());
  EXPECT_EQ(Login("systrayLogin: true").code, 61);
  // Both failures happen before anything is sent to the cloud.
  EXPECT_TRUE(cloud_.Messages(2).empty());
}

TEST_F(LoginExportsTest, HubLoginAndHubRobots) {
  // Taken before the checks without a hub as well: they would fail if another test were serving
  // the port in the meantime.
  qox_test::PortLock lock(qox_test::kHubPort);
  StartCloud({{"behaviour", kRobotBusy}});
  // Uses the same key that WriteSettings stored, so this login gets through.
  WriteCredentials("ann@example.test\ns3cret\n1700000000", key_);
  ExpectAnswer(SetupClient(), true, 0, "");
  ExpectAnswer(Login("systrayLogin: true"), true, 0, "");
  // at() throws if no login arrived, which fails the test instead of reading past the end.
  auto sent = schema->Decode("qox.sdk.UserDetails", qox_test::RecordData(cloud_.Messages(2).at(0)));
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(GetString(*sent, "User.email"), "ann@example.test");
  EXPECT_EQ(GetString(*sent, "User.password"), "s3cret");

  // No hub running.
  Robots none = GetRobots("systrayRobot: true getLocal: true getRemote: true");
  EXPECT_TRUE(none.ids.empty());
  // With systrayRobot set, the hub is the source for both searches even though local and remote
  // were requested too, so both carry the same error.
  EXPECT_EQ(none.local.code, 62);
  EXPECT_EQ(none.local.text.rfind(kHubText, 0), 0u) << none.local.text;
  EXPECT_EQ(none.remote.text, none.local.text);

  qox_test::HttpServer hub;
  // The body is cut off in the middle: the hub answers, but its list cannot be parsed. That gives
  // code 15 instead of the 62 for a hub that cannot be reached.
  ASSERT_TRUE(hub.Start({.port = qox_test::kHubPort, .body = "{\"robots\": [", .dir = home_.path() / "hub"}));
  Robots bad = GetRobots("systrayRobot: true");
  EXPECT_EQ(bad.local.code, 15);
  EXPECT_EQ(bad.remote.code, 15);
  EXPECT_EQ(bad.local.text.rfind("Failed to get selected robot from the QOX HUB. Please check that you have "
                                 "selected a robot in your QOX HUB",
                                 0),
            0u);
  // The port is fixed, so this server has to release it before the next start with another body.
  hub.Stop();

  ASSERT_TRUE(hub.Start({.port = qox_test::kHubPort,
                         .body = R"({"robots": [{"robot_id": "hub-arm", "robot_state":
                                   {"available": true, "NetworkMode": "remote", "IP": ""}}]})",
                         .dir = home_.path() / "hub"}));
  Robots fromHub = GetRobots("systrayRobot: true");
  EXPECT_EQ(fromHub.ids, std::vector<std::string>{"hub-arm"});
  ExpectAnswer(fromHub.local, true, 0, "");
  ExpectAnswer(fromHub.remote, true, 0, "");
  // The cloud was never asked for a robot list.
  EXPECT_TRUE(cloud_.Messages(8).empty());
  // The connect re-check uses the hub's list too; the robot passes it.
  ExpectAnswer(Connect("robot_id: 'hub-arm' robot_state { available: true NetworkMode: 'remote' }"), false, 44,
               "Robot is busy");
}

// Everything runs inside namespace A: the cloud, the library's calls and with
// them the discovery probes; the robot answers from namespace B.
TEST_F(LoginExportsTest, LocalAndBothThroughNamespaces) {
  // The pair connects the two namespaces, so the library and the robot have separate addresses as
  // if they were two machines.
  qox_test::NetnsPair net;
  // Where namespaces cannot be created, the test is skipped with the reason instead of failing.
  if (std::string why; !net.Create(&why)) GTEST_SKIP() << why;
  json script = {{"users", {{{"email", "ann@example.test"}, {"password", "s3cret"}, {"user_id", "u-7"}}}},
                 {"robots", {{{"robot_id", "r-up"}, {"robot_state", {{"available", true}}}}}}};
  // Started directly and not through StartCloud, because the server has to run in namespace A. The
  // settings are therefore written in a separate step.
  ASSERT_TRUE(cloud_.Start({.dir = home_.path() / "cloud", .script = script, .netns = net.a}));
  WriteSettings();
  // The record names neither a network mode nor an address. Both appear in the list below, where
  // the address is that of namespace B.
  const std::string robotRecord = schema->Encode("qox.robot.Robot", "robot_id: 'lan-arm' robot_state { available: true }");

  // One robot in namespace B answering `probes` searches.
  auto robotAnswers = [&](int probes) {
    // The thread holds a reference to this local, so the function may return only after the flag
    // is set, and the thread must not touch it afterwards. The record and the count are copied
    // because the thread lives on.
    std::atomic<bool> ready{false};
    std::thread t = qox_test::NetnsPair::ThreadIn(net.b, [&net, &ready, robotRecord, probes] {
      // The peer has to be listening before the flag goes up, or the search could send its probe
      // too early and miss the robot.
      qox_test::MulticastPeer peer(net.vethB, "239.255.255.250", 25738);
      ready = true;
      for (int i = 0; i < probes; ++i) {
        // The time limit lets the thread end, and the join with it, even if no probe arrives.
        if (!peer.Receive(5s)) return;
        peer.Send(robotRecord);
      }
    });
    while (!ready) std::this_thread::sleep_for(1ms);
    return t;
  };
  auto inA = [&](const std::function<void()>& fn) { qox_test::NetnsPair::RunIn(net.a, fn); };

  inA([&] {
    ExpectAnswer(SetupClient(), true, 0, "");
    ExpectAnswer(Login("username: 'ann@example.test' password: 's3cret'"), true, 0, "");
  });

  // The robot is started before each search and joined after it. It answers a single probe, so
  // every later search needs a new one.
  std::thread robot = robotAnswers(1);
  Robots local;
  inA([&] { local = GetRobots("getLocal: true"); });
  robot.join();
  EXPECT_EQ(local.ids, std::vector<std::string>{"lan-arm"});
  EXPECT_EQ(local.modes, std::vector<std::string>{"local"});
  EXPECT_EQ(local.addresses, std::vector<std::string>{qox_test::NetnsPair::kAddrB});
  ExpectAnswer(local.local, true, 0, "");
  ExpectAnswer(local.remote, true, 0, "");

  robot = robotAnswers(1);
  Robots both;
  inA([&] { both = GetRobots("getLocal: true getRemote: true"); });
  robot.join();
  // Local robots come first in the combined list, followed by those of the cloud.
  EXPECT_EQ(both.ids, (std::vector<std::string>{"lan-arm", "r-up"}));
  EXPECT_EQ(both.modes, (std::vector<std::string>{"local", "remote"}));

  // Connecting the local robot searches the local network again.
  robot = robotAnswers(1);
  Answer connect;
  inA([&] { connect = Connect("robot_id: 'lan-arm' robot_state { available: true NetworkMode: 'local' }"); });
  robot.join();
  // Found again, so a local session dials the robot's supervisor port, where
  // nothing listens in namespace B.
  EXPECT_FALSE(connect.success);
  // The failed dial is the proof that the re-check succeeded: the request held no address, and the
  // text contains the one found by the search.
  EXPECT_EQ(connect.code, 26);
  EXPECT_EQ(connect.text.rfind(std::string("Failed to dial ") + qox_test::NetnsPair::kAddrB + ":1567 : ", 0), 0u)
      << connect.text;
  // And a local robot that has gone away is refused.
  Answer gone;
  // No robot thread runs this time, so the search gets no answer and the connect is refused before
  // any dial.
  inA([&] { gone = Connect("robot_id: 'lan-arm' robot_state { available: true NetworkMode: 'local' }"); });
  ExpectAnswer(gone, false, 5, "Robot with id lan-arm does not exist");
  // Closed from inside namespace A, where the client has been used so far. TearDown repeats the
  // call outside it.
  inA([&] { lib->CloseClientInterfaceGo(); });
}

}  // namespace
