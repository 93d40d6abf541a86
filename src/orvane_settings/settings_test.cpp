#include "orvane_settings/settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace orvane_settings {
namespace {

namespace fs = std::filesystem;

// Gives each test its own HOME and puts the old one back afterwards.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) oldHome_ = h;
    char tmpl[] = "/tmp/qox-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
    fs::create_directories(home_ / ".qox");
  }
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    else unsetenv("HOME");
    fs::remove_all(home_);
  }

  void WriteSettings(const std::string& text) { WriteFile(home_ / ".qox/settings.json", text, 0600); }
  static void WriteFile(const fs::path& p, const std::string& text, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }

  fs::path home_;
  std::optional<std::string> oldHome_;
};

TEST_F(SettingsTest, PathFollowsHome) {
  EXPECT_EQ(SettingsPath(), home_.string() + "/.qox/settings.json");
  unsetenv("HOME");
  EXPECT_EQ(SettingsPath(), "/.qox/settings.json");
}

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  Settings s;
  s.mailServer = "stale";
  ASSERT_EQ(Load(s), nullptr);
  EXPECT_EQ(s.mailServer, "");
  EXPECT_EQ(s.mailPort, 587);
  EXPECT_EQ(s.cloudAddress, "127.0.0.1");
  EXPECT_EQ(s.cloudPort, 6000);
  EXPECT_TRUE(s.iceLocalAddresses.empty());
  EXPECT_EQ(s.replyWait, std::chrono::seconds(10));
  EXPECT_EQ(s.discoveryDelay, std::chrono::milliseconds(500));
  EXPECT_EQ(s.discoveryTimeLimit, std::chrono::seconds(4));
  EXPECT_EQ(s.localHttpTimeout, std::chrono::seconds(5));
  EXPECT_EQ(s.connectRetryWait, std::chrono::seconds(5));
  EXPECT_EQ(s.connectReplyWait, std::chrono::seconds(30));
  EXPECT_EQ(s.answerWait, std::chrono::seconds(10));
  EXPECT_EQ(s.answerHandoverWait, std::chrono::seconds(5));
  EXPECT_EQ(s.disconnectReplyWait, std::chrono::seconds(10));
  EXPECT_EQ(s.reconnectInterval, std::chrono::seconds(5));
}

TEST_F(SettingsTest, ReadsEveryKey) {
  WriteSettings(R"({
    "cloud_address": "10.0.0.7", "cloud_port": 7443,
    "mail_server": "mail.example.test", "mail_port": 2525, "mail_account": "logs@example.test",
    "mail_password_file": "mail.pass", "mail_ca_file": "/etc/ca.pem",
    "geolocation_host": "geo.example.test:8080",
    "tls_ca_file": "ca.pem", "tls_cert_file": "client.pem", "tls_key_file": "client.key",
    "credentials_key_file": "/keys/cred.key",
    "ice_local_addresses": ["192.168.1.2", "10.1.1.1"],
    "hub_download_url": "https://hub.example.test/get",
    "reply_wait_ms": 250, "discovery_delay_ms": 20, "discovery_time_limit_ms": 0, "local_http_timeout_ms": 300,
    "connect_reply_wait_ms": 31, "answer_wait_ms": 11, "answer_handover_wait_ms": 6, "disconnect_reply_wait_ms": 12,
    "reconnect_interval_ms": 7, "connect_retry_wait_ms": 40, "some_future_key": {"nested": true}
  })");
  Settings s;
  ASSERT_EQ(Load(s), nullptr);
  const std::string q = home_.string() + "/.qox/";
  EXPECT_EQ(s.cloudAddress, "10.0.0.7");
  EXPECT_EQ(s.cloudPort, 7443);
  EXPECT_EQ(s.mailServer, "mail.example.test");
  EXPECT_EQ(s.mailPort, 2525);
  EXPECT_EQ(s.mailAccount, "logs@example.test");
  EXPECT_EQ(s.mailPasswordFile, q + "mail.pass");
  EXPECT_EQ(s.mailCaFile, "/etc/ca.pem");
  EXPECT_EQ(s.geolocationHost, "geo.example.test:8080");
  EXPECT_EQ(s.tlsCaFile, q + "ca.pem");
  EXPECT_EQ(s.tlsCertFile, q + "client.pem");
  EXPECT_EQ(s.tlsKeyFile, q + "client.key");
  EXPECT_EQ(s.credentialsKeyFile, "/keys/cred.key");
  EXPECT_EQ(s.iceLocalAddresses, (std::vector<std::string>{"192.168.1.2", "10.1.1.1"}));
  EXPECT_EQ(s.hubDownloadUrl, "https://hub.example.test/get");
  EXPECT_EQ(s.replyWait, std::chrono::milliseconds(250));
  EXPECT_EQ(s.discoveryDelay, std::chrono::milliseconds(20));
  EXPECT_EQ(s.discoveryTimeLimit, std::chrono::milliseconds(0));
  EXPECT_EQ(s.localHttpTimeout, std::chrono::milliseconds(300));
  EXPECT_EQ(s.connectRetryWait, std::chrono::milliseconds(40));
  EXPECT_EQ(s.connectReplyWait, std::chrono::milliseconds(31));
  EXPECT_EQ(s.answerWait, std::chrono::milliseconds(11));
  EXPECT_EQ(s.answerHandoverWait, std::chrono::milliseconds(6));
  EXPECT_EQ(s.disconnectReplyWait, std::chrono::milliseconds(12));
  EXPECT_EQ(s.reconnectInterval, std::chrono::milliseconds(7));
}

TEST_F(SettingsTest, GoodAndBadFiles) {
  struct Case {
    const char* text;
    const char* errorPart;  // nullptr: accepted
  } cases[] = {
      {"{}", nullptr},
      {R"({"mail_port": 1, "cloud_port": 65535})", nullptr},
      {R"({"ice_local_addresses": []})", nullptr},
      {"", "not valid JSON"},
      {"{\"mail_server\": ", "not valid JSON"},
      {"[1, 2]", "JSON object"},
      {R"("text")", "JSON object"},
      {R"({"mail_server": 5})", "\"mail_server\" must be a string"},
      {R"({"mail_account": null})", "\"mail_account\" must be a string"},
      {R"({"mail_port": "587"})", "\"mail_port\" must be a port"},
      {R"({"mail_port": 587.5})", "\"mail_port\" must be a port"},
      {R"({"cloud_port": 0})", "\"cloud_port\" must be a port"},
      {R"({"cloud_port": -1})", "\"cloud_port\" must be a port"},
      {R"({"cloud_port": 65536})", "\"cloud_port\" must be a port"},
      {R"({"ice_local_addresses": "10.0.0.1"})", "\"ice_local_addresses\" must be an array of strings"},
      {R"({"ice_local_addresses": ["10.0.0.1", 2]})", "\"ice_local_addresses\" must be an array of strings"},
      {R"({"reply_wait_ms": -1})", "\"reply_wait_ms\" must be a whole number of milliseconds"},
      {R"({"reply_wait_ms": 1.5})", "\"reply_wait_ms\" must be a whole number of milliseconds"},
      {R"({"discovery_time_limit_ms": 86400001})", "\"discovery_time_limit_ms\" must be a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteSettings(c.text);
    Settings s;
    s.mailServer = "untouched";
    orvane_error::Error err = Load(s);
    if (!c.errorPart) {
      EXPECT_EQ(err, nullptr);
      continue;
    }
    ASSERT_TRUE(orvane_error::IsFailure(err));
    EXPECT_NE(err->description().find(c.errorPart), std::string::npos) << err->description();
    EXPECT_EQ(s.mailServer, "untouched");
  }
}

TEST_F(SettingsTest, UnreadableSettingsFileIsAnError) {
  fs::create_directories(home_ / ".qox/settings.json");  // a folder where the file should be
  Settings s;
  EXPECT_TRUE(orvane_error::IsFailure(Load(s)));
}

TEST_F(SettingsTest, SecretFileNeedsOwnerOnlyMode) {
  const fs::path p = home_ / "secret";
  struct Case {
    mode_t mode;
    bool accepted;
  } cases[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false}, {0604, false}, {0610, false}, {0602, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    WriteFile(p, "hunter2\n", c.mode);
    std::string out = "before";
    orvane_error::Error err = ReadSecretFile(p, out);
    if (c.accepted) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(out, "hunter2");
    } else {
      ASSERT_TRUE(orvane_error::IsFailure(err));
      EXPECT_NE(err->description().find("group and others must have no permission"), std::string::npos);
      EXPECT_EQ(err->description().find("hunter2"), std::string::npos);
      EXPECT_EQ(out, "before");
    }
  }
}

TEST_F(SettingsTest, SecretFileContentKeepsInnerBytes) {
  const fs::path p = home_ / "secret";
  WriteFile(p, "  pa ss\nword \r\n\n", 0600);
  std::string out;
  ASSERT_EQ(ReadSecretFile(p, out), nullptr);
  EXPECT_EQ(out, "  pa ss\nword ");
}

TEST_F(SettingsTest, SecretFileMustExistAndBeRegular) {
  std::string out;
  EXPECT_TRUE(orvane_error::IsFailure(ReadSecretFile("", out)));
  EXPECT_TRUE(orvane_error::IsFailure(ReadSecretFile(home_ / "missing", out)));
  fs::create_directories(home_ / "dir");
  chmod((home_ / "dir").c_str(), 0700);
  orvane_error::Error err = ReadSecretFile(home_ / "dir", out);
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_NE(err->description().find("not a regular file"), std::string::npos);
}

}  // namespace
}  // namespace orvane_settings
