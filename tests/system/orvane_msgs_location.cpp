/*
 * Looks up a location over HTTP from a small Python server, started as a child process, and checks
 * the returned pair of location and error. A failed lookup gives code 18, while a lookup that is
 * switched off gives no error and an empty location. Most tests pass the host straight to
 * GetLocationFrom; the settings tests go through GetLocation, which finds it in a settings file
 * under a temporary HOME.
 */
#include "orvane_msgs/location.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawn needs it to hand the environment on.
extern char** environ;

namespace orvane_msgs {
namespace {

using namespace std::chrono_literals;

// tests/fixtures/common/http_json_server.py, run for the length of one test.
class HttpServer {
 public:
  // Returns once the script has printed its port or closed its output. Failures are not thrown but
  // leave pid_ or port_ unset, so check ok() before using host().
  explicit HttpServer(std::vector<std::string> args) {
    const char* src = std::getenv("QOX_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/fixtures/common/http_json_server.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers refer into argv's strings, so argv must stay unchanged until the spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on its standard output
    // does not inherit the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Our write end must be closed before reading. Otherwise a child that dies early would never
    // cause end of file, and fscanf would wait for ever.
    close(fds[1]);
    if (FILE* out = fdopen(fds[0], "r")) {
      int port = 0;
      if (std::fscanf(out, "PORT %d", &port) == 1) port_ = port;
      std::fclose(out);
    } else {
      close(fds[0]);
    }
  }
  ~HttpServer() {
    // The check matters: kill with -1 would signal every process we may signal. Waiting afterwards
    // reaps the child, so no zombie is left.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and wait for the same process a second time.
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return pid_ > 0 && port_ > 0; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class LocationTest : public ::testing::Test {
 protected:
  // Nothing may leave through a proxy from the environment.
  void SetUp() override { setenv("no_proxy", "*", 1); }
};

// The body decides, not the status: a JSON object sent with 500 succeeds with an empty ip, while
// HTML sent with 404 fails. A number for ip is an error and is not converted to text.
TEST_F(LocationTest, ReadsTheReplyWhateverTheStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    const char* ip;
  };
  const Case cases[] = {
      {"full reply", {"--body", R"({"ip":"203.0.113.7","hostname":"h","city":"Leeds","region":"Y","country":"GB",
                                    "loc":"53.8,-1.5","postal":"LS1","org":"AS1 x","timezone":"Europe/London"})"},
       true, "203.0.113.7"},
      {"object without the keys, status 500", {"--status", "500", "--body", R"({"error":"rate limited"})"}, true, ""},
      {"not json", {"--status", "404", "--body", "<html>not found</html>"}, false, ""},
      {"empty body", {"--body", ""}, false, ""},
      {"wrong kind", {"--body", R"({"ip":7})"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(c.args);
    ASSERT_TRUE(server.ok());
    auto [loc, err] = GetLocationFrom(server.host(), kGeolocationTimeout);
    if (c.ok) {
      EXPECT_EQ(err, nullptr) << orvane_error::ToString(err);
      EXPECT_EQ(loc.ip(), c.ip);
    } else {
      ASSERT_TRUE(orvane_error::IsFailure(err));
      EXPECT_EQ(err->code(), 18);
      // Zero bytes means no field is set, so a failed parse leaves nothing half filled.
      EXPECT_EQ(loc.ByteSizeLong(), 0u);
    }
  }
}

TEST_F(LocationTest, FullReplyFillsEveryField) {
  HttpServer server({"--body", R"({"ip":"1.2.3.4","hostname":"h","city":"c","region":"r","country":"k",
                                   "loc":"1,2","postal":"p","org":"o"})"});
  ASSERT_TRUE(server.ok());
  auto [loc, err] = GetLocationFrom(server.host(), kGeolocationTimeout);
  ASSERT_EQ(err, nullptr);
  // One comparison of the printed message catches missing, extra and swapped fields, since every
  // value is different.
  EXPECT_EQ(loc.ShortDebugString(),
            R"(ip: "1.2.3.4" hostname: "h" city: "c" region: "r" country: "k" loc: "1,2" postal: "p" org: "o")");
}

TEST_F(LocationTest, TransportFailuresGiveCode18) {
  HttpServer silent({"--silent"});
  ASSERT_TRUE(silent.ok());
  HttpServer toFile({"--status", "302", "--header", "Location: file:///etc/hostname"});
  ASSERT_TRUE(toFile.ok());
  // Too large for a command-line argument: handed over as a file.
  char bodyPath[] = "/tmp/orvane_msgs_body_XXXXXX";
  const int bodyFd = mkstemp(bodyPath);
  ASSERT_GE(bodyFd, 0);
  close(bodyFd);
  // The filler alone is kGeolocationMaxBody bytes and the JSON around it adds 9, so the body is
  // just over the limit. The temporary stream is closed at the end of the statement, before the
  // server starts.
  std::ofstream(bodyPath) << R"({"ip":")" << std::string(kGeolocationMaxBody, 'a') << R"("})";
  HttpServer huge({"--body-file", bodyPath});
  // Relies on the script having read the file before it prints its port. Removing it ahead of the
  // ASSERT leaves nothing behind on failure.
  std::filesystem::remove(bodyPath);
  ASSERT_TRUE(huge.ok());

  const std::pair<const char*, std::string> cases[] = {
      {"no answer in time", silent.host()},
      {"redirect to another scheme", toFile.host()},
      {"body over the limit", huge.host()},
      {"nothing listening", "127.0.0.1:1"},
      {"host with a path", "127.0.0.1:1/x?"},
      {"host with a user", "user@127.0.0.1"},
  };
  for (const auto& [name, host] : cases) {
    SCOPED_TRACE(name);
    // The short timeout keeps the silent server from holding up the test.
    auto [loc, err] = GetLocationFrom(host, 300ms);
    ASSERT_TRUE(orvane_error::IsFailure(err));
    EXPECT_EQ(err->code(), 18);
    EXPECT_FALSE(err->description().empty());
    EXPECT_EQ(loc.ByteSizeLong(), 0u);
  }
}

TEST_F(LocationTest, SkipAndEmptyHostSendNothing) {
  for (auto [loc, err] : {GetLocation(true), GetLocationFrom("", kGeolocationTimeout)}) {
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(loc.ByteSizeLong(), 0u);
  }
}

// The host comes from HOME/.qox/settings.json.
class LocationSettingsTest : public LocationTest {
 protected:
  // Hides the base version, so it has to call it to keep the proxy setting. mkdtemp writes the
  // real name into tmpl.
  void SetUp() override {
    LocationTest::SetUp();
    char tmpl[] = "/tmp/orvane_msgs_home_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    std::filesystem::create_directories(home_ / ".qox");
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  void WriteSettings(const std::string& text) { std::ofstream(home_ / ".qox" / "settings.json") << text; }

  std::filesystem::path home_;
};

TEST_F(LocationSettingsTest, UsesTheConfiguredHost) {
  HttpServer server({"--body", R"({"city":"Leeds"})"});
  ASSERT_TRUE(server.ok());
  // The port is known only once the server runs, so the settings are written after it has started.
  WriteSettings(R"({"geolocation_host":")" + server.host() + R"("})");
  auto [loc, err] = GetLocation(false);
  EXPECT_EQ(err, nullptr) << orvane_error::ToString(err);
  EXPECT_EQ(loc.city(), "Leeds");
}

TEST_F(LocationSettingsTest, NoHostSettingMeansNoLookup) {
  for (const char* settings : {"", "{}", R"({"geolocation_host":""})"}) {
    SCOPED_TRACE(settings);
    // The empty string stands for having no settings file at all, rather than an empty one.
    if (*settings)
      WriteSettings(settings);
    else
      std::filesystem::remove(home_ / ".qox" / "settings.json");
    auto [loc, err] = GetLocation(false);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(loc.ByteSizeLong(), 0u);
  }
}

// Unlike a missing file, one that does not parse is an error and does not just switch the lookup
// off.
TEST_F(LocationSettingsTest, BrokenSettingsGiveCode18) {
  WriteSettings("{not json");
  auto [loc, err] = GetLocation(false);
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_EQ(err->code(), 18);
}

}  // namespace
}  // namespace orvane_msgs
