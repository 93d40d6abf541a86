/*
 * Logs in and fetches ICE settings through a real websocket to a scripted cloud server on this
 * machine, then checks three things: the returned values, the messages the server received, and
 * the log text. StartCloud writes the settings and cipher key and opens the channel, so a fixture
 * test calls it before anything else. The script lists replies per message number, 2 for logins
 * and 6 for ICE requests, and they are used up in order, so the calls within a test cannot be
 * reordered. The last two tests need neither server nor fixture.
 */
#include "orvane/login.h"

#include <algorithm>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/hub/local_http_fixture.h"
#include "fixtures/hub/secrets_fixture.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Nanoseconds. It is a global because the clock hook takes a plain function pointer, which cannot
// carry state.
int64_t gNow = 0;
int64_t FakeClock() { return gNow; }
constexpr int64_t kSecond = 1000000000;

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(orvane_perf::StartLogging("login", "login"), nullptr); }
  // Runs even after a failed ASSERT, so a clock set by one test never reaches the next.
  void TearDown() override {
    orvane_perf::CloseLogging();
    orvane_perf::SetClockForTesting(nullptr);
  }

  // behaviour maps a message number to its list of replies; an empty object leaves the server's
  // default. extra is merged over the base settings, so a test can add a key or replace one.
  void StartCloud(json behaviour, json extra = json::object()) {
    json script = {{"users", {{{"email", "ann@example.test"}, {"password", "s3cret"}, {"user_id", "u-7"},
                               {"name", "Ann"}}}},
                   {"ice", R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]}]})"},
                   {"behaviour", std::move(behaviour)}};
    ASSERT_TRUE(cloud_.Start({.dir = home_.path() / "cloud", .script = script}));
    settings_ = {{"credentials_key_file", "cipher.key"}, {"hub_download_url", "https://hub.example.test/get"}};
    settings_.update(extra);
    qox_test::WriteCloudSettings(home_.path(), cloud_, settings_);
    // The file name has to match credentials_key_file above, and the key has to be the one
    // WriteCredentials is given for a login to succeed.
    qox_test::WriteFileMode(home_.path() / ".qox/cipher.key", key_, 0600);
    ASSERT_EQ(ws_.OpenChannel(static_cast<uint16_t>(cloud_.port()), "127.0.0.1"), nullptr);
  }
  // The next reply is not coming: wait for it only briefly.
  void ShortReplyWait() {
    // Works on a copy, so settings_ itself keeps the normal wait. Call it just before the silent
    // reply, so that the earlier replies are not held to 300 ms.
    json settings = settings_;
    settings["reply_wait_ms"] = 300;
    qox_test::WriteCloudSettings(home_.path(), cloud_, settings);
  }
  // plain holds email, password and login time in seconds, one per line. The key is a parameter so
  // that a test can encrypt with one that does not match the key file.
  void WriteCredentials(const std::string& plain, const std::string& key) {
    qox_test::WriteFileMode(home_.path() / ".qox/credentials.trv", qox_test::CredentialsFileBytes(plain, key), 0600);
  }
  // index counts the login messages in order of arrival. ASSERT needs a void function, so a
  // missing message is reported by EXPECT and an empty UserDetails is returned.
  qox::sdk::UserDetails SentDetails(size_t index = 0) {
    qox::sdk::UserDetails sent;
    auto logins = cloud_.Messages(2);
    EXPECT_GT(logins.size(), index);
    if (logins.size() > index) {
      EXPECT_TRUE(sent.ParseFromString(qox_test::RecordData(logins[index])));
    }
    return sent;
  }
  // The ASSERT returns before err is dereferenced when there was no failure. An empty part matches
  // any description, which leaves just the code checked.
  static void ExpectFailure(const Error& err, int32_t code, const std::string& part) {
    ASSERT_TRUE(orvane_error::IsFailure(err)) << "expected code " << code;
    EXPECT_EQ(err->code(), code) << err->description();
    EXPECT_NE(err->description().find(part), std::string::npos) << err->description();
  }

  // Members are destroyed in reverse order: the channel goes first, then the server, and last the
  // home directory that holds the server's files.
  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  json settings_;
  orvane_transport::WebsocketTransport ws_;
  const std::string key_ = qox_test::NewCipherKey();
};

TEST_F(LoginTest, NameAndPasswordWithLocation) {
  qox_test::HttpServer geo;
  ASSERT_TRUE(geo.Start({.body = R"({"ip": "198.51.100.7", "city": "Leeds", "country": "GB"})",
                         .dir = home_.path() / "geo"}));
  StartCloud(json::object(), {{"geolocation_host", "127.0.0.1:" + std::to_string(geo.port())}});

  // Cut down to whole seconds like join_date: a login begun at 100.9 s gives 100, so a join date
  // in that same second still passes.
  const int64_t before = orvane_perf::GetTimestamp() / kSecond;
  auto [user, connection, err] = LoginUser(ws_, "ann@example.test", "s3cret", false, "previous-conn");
  ASSERT_TRUE(orvane_error::IsSuccess(err)) << err->description();
  EXPECT_EQ(connection.rfind("conn-", 0), 0u);
  EXPECT_EQ(user.securitytoken(), "token-1");
  EXPECT_EQ(user.user().user_id(), "u-7");
  EXPECT_EQ(user.user().name(), "Ann");
  EXPECT_EQ(user.user().email(), "ann@example.test");
  EXPECT_EQ(user.location().city(), "Leeds");
  // The join date is filled in on the way back; the request carried 0, as checked below.
  EXPECT_GE(user.user().join_date(), before);

  auto logins = cloud_.Messages(2);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["state"], 0);
  EXPECT_EQ(logins[0]["client_type"], 2);
  EXPECT_EQ(logins[0]["sender"], "");
  EXPECT_EQ(logins[0]["timestamp"], 0);      // a fixed request: no time stamp
  EXPECT_EQ(logins[0]["core_version"], "");  // and no core version
  EXPECT_EQ(logins[0]["connection_id"], "previous-conn");
  auto sent = SentDetails();
  EXPECT_EQ(sent.user().email(), "ann@example.test");
  EXPECT_EQ(sent.user().password(), "s3cret");
  EXPECT_EQ(sent.user().join_date(), 0);
  EXPECT_EQ(sent.location().ip(), "198.51.100.7");
  // The password goes to the server but must not show up in the log.
  EXPECT_EQ(orvane_perf::CurrentLogCopy().find("s3cret"), std::string::npos);
}

// The geolocation server answers, but with a body that does not parse. The error is only logged,
// and the login is sent without a location.
TEST_F(LoginTest, FailedGeolocationNeverFailsTheLogin) {
  qox_test::HttpServer geo;
  ASSERT_TRUE(geo.Start({.body = "not json", .dir = home_.path() / "geo"}));
  StartCloud(json::object(), {{"geolocation_host", "127.0.0.1:" + std::to_string(geo.port())}});
  auto [user, connection, err] = LoginUser(ws_, "ann@example.test", "s3cret", false, "");
  EXPECT_TRUE(orvane_error::IsSuccess(err));
  EXPECT_FALSE(SentDetails().has_location());
  EXPECT_NE(orvane_perf::CurrentLogCopy().find("Could not get the location, code 18"), std::string::npos);
}

TEST_F(LoginTest, RefusedAndBrokenReplies) {
  // One entry per login below. The first is an ordinary reply, so the refusal comes from the wrong
  // password; the other three fail although the password is right.
  StartCloud({{"2", {"reply", "fail_no_error", "bad_data", "silent"}}});
  auto [u0, c0, wrongPassword] = LoginUser(ws_, "ann@example.test", "wrong", false, "");
  ExpectFailure(wrongPassword, 19, "invalid email or password");  // the reply's own Error
  auto [u1, c1, noError] = LoginUser(ws_, "ann@example.test", "s3cret", false, "");
  ExpectFailure(noError, 19, "Login was refused by the cloud server");
  auto [u2, c2, badData] = LoginUser(ws_, "ann@example.test", "s3cret", false, "");
  ExpectFailure(badData, 12, "parse");
  ShortReplyWait();
  auto [u3, c3, silent] = LoginUser(ws_, "ann@example.test", "s3cret", false, "");
  ExpectFailure(silent, 29, "i/o timeout");
}

TEST_F(LoginTest, HubCredentials) {
  StartCloud(json::object());
  WriteCredentials("ann@example.test\ns3cret\n1700000000", key_);
  // With the hub flag set, the name and password arguments are not used; all three values sent
  // come from the credentials file, its third line as join_date.
  auto [user, connection, err] = LoginUser(ws_, "ignored", "ignored", true, "");
  ASSERT_TRUE(orvane_error::IsSuccess(err)) << err->description();
  EXPECT_EQ(user.user().user_id(), "u-7");
  auto sent = SentDetails();
  EXPECT_EQ(sent.user().email(), "ann@example.test");
  EXPECT_EQ(sent.user().password(), "s3cret");
  EXPECT_EQ(sent.user().join_date(), 1700000000);
}

TEST_F(LoginTest, HubCredentialFailures) {
  StartCloud(json::object());
  // Missing file: 19, the open failure followed by the not-found text and the download page.
  auto [u0, c0, missing] = LoginUser(ws_, "", "", true, "");
  ExpectFailure(missing, 19, "credentials.trv");
  const std::string tail =
      "Local credentials file not found.\nThis either means QOX Hub is not logged in or not installed.\n"
      "Please login via the QOX HUB or download and install the latest QOX HUB from https://hub.example.test/get";
  const std::string& text = missing->description();
  // Guards the subtraction below, which would wrap round for a text shorter than tail and make
  // substr throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(orvane_perf::CurrentLogCopy().find(tail), std::string::npos);

  // Encrypted with a fresh key while the key file still holds key_, so decryption cannot give the
  // right text.
  WriteCredentials("ann@example.test\ns3cret\n1700000000", qox_test::NewCipherKey());
  auto [u1, c1, wrongKey] = LoginUser(ws_, "", "", true, "");
  ExpectFailure(wrongKey, 61, "");

  WriteCredentials("ann@example.test\ns3cret", key_);
  auto [u2, c2, twoLines] = LoginUser(ws_, "", "", true, "");
  ExpectFailure(twoLines, 61, "fewer than three lines");
  // None of the three failures got as far as sending a login.
  EXPECT_TRUE(cloud_.Messages(2).empty());
}

TEST_F(LoginTest, OfflineHubLoginWithinAWeek) {
  // Needed for the settings and key file; the logins below use the closed channel and do not reach
  // this server.
  StartCloud(json::object());
  orvane_transport::WebsocketTransport closed;  // never opened
  // Fixes the present at 1700000000 s, so the first case is 10000 s old. The limit is exclusive:
  // an age of exactly kOfflineLoginSeconds is refused, and a login time of 0 is far too old.
  gNow = 1700000000 * kSecond;
  orvane_perf::SetClockForTesting(&FakeClock);
  struct Case {
    std::string third;
    bool offline;
  } cases[] = {
      {"1699990000", true},                                // a few hours old
      {std::to_string(1700000000 - 604799), true},         // a second short of a week
      {std::to_string(1700000000 - kOfflineLoginSeconds), false},
      {"yesterday", false},                                // not a number: login time 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.third);
    WriteCredentials("ann@example.test\ns3cret\n" + c.third, key_);
    auto [user, connection, err] = LoginUser(closed, "", "", true, "");
    if (c.offline) {
      EXPECT_TRUE(orvane_error::IsSuccess(err));
      // No server took part, so there is no connection id or token; the user is built from the
      // credentials file.
      EXPECT_EQ(connection, "");
      EXPECT_EQ(user.securitytoken(), "");
      EXPECT_EQ(user.user().email(), "ann@example.test");
      EXPECT_FALSE(user.has_location());
    } else {
      // Too old for offline use, so the error of the failed send is what the caller gets.
      ExpectFailure(err, 34, "Websocket not connected");
    }
  }
}

TEST_F(LoginTest, IceConfiguration) {
  StartCloud({{"6", {"reply", {{"kind", "fail"}, {"code", 7}, {"text", "no ICE"}}, "fail_no_error", "silent"}}});
  auto [ice, err] = GetICEFromCloud(ws_, "u-7", 2);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(ice, R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]}]})");
  auto requests = cloud_.Messages(6);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["sender"], "u-7");
  EXPECT_EQ(requests[0]["client_type"], 2);
  EXPECT_EQ(requests[0]["timestamp"], 0);

  // An error in the reply passes through with its own code and text; a refusal without one becomes
  // code 41.
  ExpectFailure(GetICEFromCloud(ws_, "u-7", 2).second, 7, "no ICE");
  ExpectFailure(GetICEFromCloud(ws_, "u-7", 2).second, 41, "refused");
  ShortReplyWait();
  ExpectFailure(GetICEFromCloud(ws_, "u-7", 2).second, 29, "i/o timeout");
  ws_.CloseChannel();
  ExpectFailure(GetICEFromCloud(ws_, "u-7", 2).second, 34, "Websocket not connected");
  EXPECT_NE(orvane_perf::CurrentLogCopy().find("Error sending ICE request: Websocket not connected"),
            std::string::npos);
}

TEST(SharedErrors, MadeAtLoad) {
  EXPECT_EQ(ModalityNotPresentError()->code(), 42);
  EXPECT_EQ(ModalityNotPresentError()->description(), "Modality is not present in sample manager");
  EXPECT_EQ(SampleNotRefreshedError()->code(), 43);
  EXPECT_EQ(SampleNotRefreshedError()->description(), "Sample not refreshed");
}

TEST(WipeSecretTest, OverwritesTheWholeBufferNotOnlyTheLength) {
  for (const std::string& text : {std::string("short"), std::string("a password well beyond the short form")}) {
    std::string secret = text;
    // "short" becomes s, h, o, zero, t: the final t lies beyond the new length, so wiping only
    // size() bytes would leave it. The longer text checks the same for a string too big for the
    // usual in-object storage.
    secret.resize(3);  // a shorter value over the same buffer: the rest is still in memory
    const char* buffer = secret.data();
    const size_t capacity = secret.capacity();
    WipeSecret(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.data(), buffer) << "the buffer stays with the string, so it can be read here";
    EXPECT_TRUE(std::all_of(buffer, buffer + std::min(capacity, text.size()), [](char c) { return c == 0; }))
        << text;
  }
  qox::sdk::LoginProto login;
  login.set_username("ann");
  login.set_password("s3cret");
  // Only the password is wiped; the username stays usable.
  WipeLogin(login);
  EXPECT_EQ(login.password(), "");
  EXPECT_EQ(login.username(), "ann");
}

}  // namespace
}  // namespace orvane
