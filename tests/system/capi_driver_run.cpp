// The built driver program run as a host would run it, against the fake cloud
// and hub on loopback: the ways it ends before any robot is connected.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "capi/driver_process.h"
#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/hub/local_http_fixture.h"
#include "fixtures/hub/secrets_fixture.h"

namespace {

namespace fs = std::filesystem;

using qox_driver_test::DriverRun;

// Runs the driver with HOME at `home`; standard output and error together.
DriverRun RunDriver(const fs::path& home, std::vector<std::string> args) {
  return qox_driver_test::RunDriver(std::move(args), home, true);
}

TEST(DriverRunTest, EndsWithStatusMinusOneBeforeAnyRobotIsConnected) {
  // The hub's port is fixed: hold it for the whole test.
  qox_test::PortLock hubLock(qox_test::kHubPort);
  qox_test::ScopedHome home;
  qox_test::CloudServer cloud;
  ASSERT_TRUE(cloud.Start({.dir = home.path() / "cloud"}));
  const std::string key = qox_test::NewCipherKey();
  qox_test::WriteCloudSettings(home.path(), cloud,
                               {{"credentials_key_file", "cipher.key"}, {"local_http_timeout_ms", 2000}});
  qox_test::WriteFileMode(home.path() / ".qox/cipher.key", key, 0600);

  struct Case {
    const char* what;
    bool credentials;
    std::optional<std::string> hubBody;  // none: no hub
    std::vector<std::string> wantLines;
  };
  const std::vector<Case> cases{
      {"no stored login", false, std::nullopt, {"Local credentials file not found"}},
      {"no hub", true, std::nullopt,
       {"Local Search Error: ", "Remote Search Error: ", "Failed to connect to the QOX HUB", "No robots received"}},
      {"empty hub list", true, R"({"robots": []})", {"No robots received"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(home.path() / ".qox/credentials.trv");
    if (c.credentials) {
      qox_test::WriteFileMode(home.path() / ".qox/credentials.trv",
                              qox_test::CredentialsFileBytes("ann@example.test\ns3cret\n1700000000", key), 0600);
    }
    qox_test::HttpServer hub;
    if (c.hubBody) {
      ASSERT_TRUE(hub.Start({.port = qox_test::kHubPort, .body = *c.hubBody, .dir = home.path() / "hub"}));
    }

    const DriverRun run = RunDriver(home.path(), {"vision", "speech"});
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.output.find("Running with the following modalities: [vision speech]"), std::string::npos);
    for (const auto& line : c.wantLines) EXPECT_NE(run.output.find(line), std::string::npos) << line;
    EXPECT_EQ(run.output.find("Modality opened"), std::string::npos);
    hub.Stop();
  }
}

}  // namespace
