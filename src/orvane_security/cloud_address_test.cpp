/*
 * Checks which cloud address, port and websocket scheme come out as the date, the override file
 * and the settings change. The fixture supplies a scoped home, a fake clock and a running log; a
 * test sets gNow, writes its files, calls GetTarvenoxIP and compares the result and the log. Order
 * matters, because CloudScheme answers "ws" only for an address that GetTarvenoxIP accepted
 * earlier. That address is kept for the whole process, so the fixture clears it before and after a
 * test.
 */
#include "orvane_security/cloud_address.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "orvane_security/tls_config.h"
#include "fixtures/common/scoped_home.h"

namespace orvane_security {
namespace {

namespace fs = std::filesystem;

// Nanoseconds since the epoch. The value carries over from one test to the next, so each fixture
// test sets it before its first address lookup.
int64_t gNow = 0;
int64_t FakeClock() { return gNow; }

// Noon UTC keeps the local date the same in every time zone.
int64_t Noon(int year, int month, int day) {
  // struct tm counts years from 1900 and months from 0: 15 March 2022 becomes year 122, month 2.
  // timegm reads the fields as UTC, whatever the local zone.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  return static_cast<int64_t>(timegm(&t)) * 1000000000;
}

class CloudAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCloudSchemeForTesting();
    orvane_perf::SetClockForTesting(&FakeClock);
    // Logged needs a running log. A failed assertion here makes googletest skip the test body.
    ASSERT_EQ(orvane_perf::StartLogging("cloud", "cloud"), nullptr);
  }
  void TearDown() override {
    orvane_perf::CloseLogging();
    orvane_perf::SetClockForTesting(nullptr);
    ResetCloudSchemeForTesting();
  }
  void WriteOverride(const std::string& content) {
    fs::create_directories(home_.path() / ".qox/robot");
    // Truncating lets one test write several contents in turn; binary mode keeps line endings
    // exactly as given.
    std::ofstream(home_.path() / ".qox/robot/cloud_ip", std::ios::binary | std::ios::trunc) << content;
  }
  void WriteSettings(const std::string& json) {
    fs::create_directories(home_.path() / ".qox");
    std::ofstream(home_.path() / ".qox/settings.json", std::ios::trunc) << json;
  }
  static bool Logged(const std::string& text) {
    return orvane_perf::CurrentLogCopy().find(text) != std::string::npos;
  }

  qox_test::ScopedHome home_;
};

TEST(IsIPV4, Table) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3", false},      {"1.2.3.4", true},   {"1.2.3.4.5", true}, {"256.1.1.1", false},
      {"1.2.3.-1", false},   {"+1.2.3.4", true},  {"1..2.3", false},   {"", false},
      {"010.0.0.1", true},   {"1.2.3.4 ", false}, {"1.2.3.x", false},  {"1.2.3.99999999999999999999", false},
      {"-0.0.0.0", true},    {"1.2.3.4\r", false}, {"255.255.255.255", true}, {"1.2.3.+", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIPV4(c.text), c.ok) << '"' << c.text << '"';
}

TEST_F(CloudAddressTest, OverrideInsideTheWindowSelectsPlainWebsocketForThatAddressOnly) {
  gNow = Noon(2022, 3, 15);
  WriteOverride("10.1.2.3\n");
  EXPECT_EQ(GetTarvenoxIP(), "10.1.2.3");
  EXPECT_TRUE(Logged("Connecting to cloud system at 10.1.2.3"));
  EXPECT_EQ(CloudScheme("10.1.2.3"), "ws");
  // Neither a configuration nor an error: a plain address needs no TLS, and that is not a failure.
  auto [config, err] = LoadTlsConfig("10.1.2.3");
  EXPECT_FALSE(config.has_value());
  EXPECT_EQ(err, nullptr);
  // The configured cloud keeps TLS.
  EXPECT_EQ(CloudScheme("127.0.0.1"), "wss");

  // The file gone: the default comes back, still with TLS; the override address stays plain.
  fs::remove(home_.path() / ".qox/robot/cloud_ip");
  // No settings file is written in this test, so this is the built-in address.
  EXPECT_EQ(GetTarvenoxIP(), "127.0.0.1");
  EXPECT_TRUE(Logged("cloud IP file not found. Using default cloud IP"));
  EXPECT_EQ(CloudScheme("127.0.0.1"), "wss");
  EXPECT_EQ(CloudScheme("10.1.2.3"), "ws");
}

TEST_F(CloudAddressTest, OutsideTheWindowTheFileIsNotRead) {
  WriteSettings(R"({"cloud_address": "192.0.2.7"})");
  WriteOverride("10.1.2.3\n");
  // 1 December is the first day past the window, and March 2023 has a fitting month in the wrong
  // year, so both the month and the year have to be checked.
  for (int64_t when : {Noon(2022, 12, 1), Noon(2021, 6, 1), Noon(2023, 3, 15), Noon(2026, 1, 1)}) {
    gNow = when;
    EXPECT_EQ(GetTarvenoxIP(), "192.0.2.7");
  }
  fs::remove(home_.path() / ".qox/robot/cloud_ip");
  EXPECT_EQ(GetTarvenoxIP(), "192.0.2.7");
  // The log still holds the earlier lookups, so one check covers all five. Outside the window even
  // a missing file goes unmentioned.
  EXPECT_FALSE(Logged("cloud IP")) << orvane_perf::CurrentLogCopy();
  EXPECT_FALSE(Logged("Connecting to cloud system"));
  EXPECT_EQ(CloudScheme("10.1.2.3"), "wss");
}

// Address and port follow one rule: settings that cannot be read give the
// built-in endpoint as a whole.
TEST_F(CloudAddressTest, UnreadableSettingsGiveTheBuiltInEndpoint) {
  // Outside the override window, so only the settings decide.
  gNow = Noon(2026, 1, 1);
  struct Case {
    const char* settings;  // null: no settings file
    const char* address;
    uint16_t port;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", 6000},
      {R"({"cloud_address": "192.0.2.7", "cloud_port": 7443})", "192.0.2.7", 7443},
      {R"({"cloud_address": "192.0.2.7", "cloud_port": 7443)", "127.0.0.1", 6000},  // not JSON
      {R"({"cloud_address": "192.0.2.7", "cloud_port": "7443"})", "127.0.0.1", 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings ? c.settings : "no settings file");
    // Removed first, so that the row without settings really has none; removing a file that does
    // not exist is no error.
    fs::remove(home_.path() / ".qox/settings.json");
    if (c.settings) WriteSettings(c.settings);
    // In the last two rows the address itself is well formed, yet it is dropped together with the
    // unusable rest.
    EXPECT_EQ(GetTarvenoxIP(), c.address);
    EXPECT_EQ(CloudPort(), c.port);
  }
}

TEST_F(CloudAddressTest, OnlyOneLineFeedIsRemoved) {
  // The last day of the window. One line feed is taken off, so "\n\n" leaves a '\n' and "\r\n" a
  // '\r', and either one makes the last part no number.
  gNow = Noon(2022, 11, 30);
  for (const char* content : {"10.1.2.3\n\n", "10.1.2.3\r\n", "not an address"}) {
    SCOPED_TRACE(content);
    WriteOverride(content);
    EXPECT_EQ(GetTarvenoxIP(), "127.0.0.1");
    EXPECT_TRUE(Logged("Cloud IP is not a valid IPv4 address"));
  }
  // A refused content is not remembered, so the address keeps TLS.
  EXPECT_EQ(CloudScheme("10.1.2.3"), "wss");
}

TEST_F(CloudAddressTest, UnreadableOverrideFallsBack) {
  // The first day of the window.
  gNow = Noon(2022, 1, 1);
  // A folder can be opened for reading, but read then fails, which takes the path for unreadable
  // files rather than the one for missing files.
  fs::create_directories(home_.path() / ".qox/robot/cloud_ip");  // a folder where the file should be
  EXPECT_EQ(GetTarvenoxIP(), "127.0.0.1");
  EXPECT_TRUE(Logged("Could not read cloud IP"));
}

TEST_F(CloudAddressTest, OverrideNamingTheConfiguredAddressKeepsTls) {
  gNow = Noon(2022, 5, 5);
  // No line feed at the end, which is accepted too. The address is recorded as an override, but
  // CloudScheme also compares it with the configured one, and that match keeps TLS.
  WriteOverride("127.0.0.1");
  EXPECT_EQ(GetTarvenoxIP(), "127.0.0.1");
  EXPECT_EQ(CloudScheme("127.0.0.1"), "wss");
}

TEST_F(CloudAddressTest, DoubledSeparatorsInHomeFold) {
  gNow = Noon(2022, 5, 5);
  WriteOverride("10.9.9.9");
  const std::string home = home_.path().string() + "//";
  // The path built from HOME now has doubled separators before ".qox"; they are folded before the
  // file is looked up, and the override written above is still found.
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(GetTarvenoxIP(), "10.9.9.9");
}

}  // namespace
}  // namespace orvane_security
