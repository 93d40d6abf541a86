/*
 * Exercises process-wide logging from the outside: which stream, file and memory copy receive a
 * line, and what is mailed when a run ends. A test starts a run with StartLogging, writes with Log
 * or LogLine, then compares the captured stream, the log file, CurrentLogCopy and the mails that
 * the test SMTP server received. CloseLogging, or a further StartLogging, ends the run and mails
 * it. Because the logging state outlives a single test, LogTest closes it after each one, and
 * LogDeathTest uses a new process where behaviour before the first start matters.
 */
#include "orvane_perf/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/common/scoped_home.h"
#include "fixtures/mail/smtp_fixture.h"

namespace orvane_perf {
namespace {

namespace fs = std::filesystem;
using qox_test::ScopedHome;
using qox_test::SmtpOptions;
using qox_test::SmtpServer;

constexpr char kAccount[] = "logs@example.test";
constexpr char kPassword[] = "log mail password";
constexpr char kLogName[] = "QOXClientLog";
// The stamp takes 19 characters and the space after it is required, so even an empty message must
// leave "stamp + space" to match.
const std::regex kLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");

// Sends what the process writes to `fd` (1 or 2) into a file until Finish.
class Capture {
 public:
  // Flushing first sends text already buffered by stdio to the old destination; otherwise it would
  // turn up in the capture.
  explicit Capture(int fd) : fd_(fd) {
    std::fflush(stdout);
    std::fflush(stderr);
    char tmpl[] = "/tmp/qox-capture-XXXXXX";
    // mkstemp writes the final name into tmpl, so this has to be a modifiable array. The name is
    // unlinked at once, and the file lives on through its descriptor until Finish closes it.
    file_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    // Keeps the original destination open under another descriptor, because dup2 closes what fd_
    // referred to and Finish has to put it back.
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  // Restores the stream when a failed ASSERT or an early return leaves the scope before Finish was
  // called.
  ~Capture() { Finish(); }
  // May be called repeatedly: the first call restores the stream and reads the file, later ones
  // see file_ at -1 and return the stored text.
  std::string Finish() {
    if (file_ < 0) return text_;
    // Text still in the stdio buffers must reach the file before fd_ is pointed back, or it would
    // be missing from the result.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::lseek(file_, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    ::close(file_);
    file_ = -1;
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

// A file that cannot be opened gives "", the same result as an empty one.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final line feed adds no extra entry, while empty lines in the middle count: "a\n\nb\n" gives
// three entries.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Every line whole and stamped, and the text ends with a line feed.
bool AllWholeLines(const std::string& text) {
  // Empty text passes; text whose last line was cut off before its line feed does not.
  if (!text.empty() && text.back() != '\n') return false;
  for (const std::string& l : Lines(text))
    if (!std::regex_match(l, kLine)) return false;
  return true;
}

// Keeps only the permission bits and drops the file type, so a regular file with st_mode 0100600
// gives 0600.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class LogTest : public ::testing::Test {
 protected:
  // The server has to run before the settings are written, since they are built from the started
  // server and its CA file.
  void SetUp() override {
    SmtpOptions o;
    o.dir = home_.path() / "smtp";
    o.user = kAccount;
    o.password = kPassword;
    ASSERT_TRUE(smtp_.Start(o));
    qox_test::WriteMailSettings(home_.path(), smtp_, kAccount, kPassword, smtp_.caFile());
  }
  // Runs before smtp_ and home_ are destroyed, so a run that a test left open is closed while its
  // mail server and home still exist.
  void TearDown() override { CloseLogging(); }

  fs::path Qox() const { return home_.path() / ".qox"; }

  ScopedHome home_;
  SmtpServer smtp_;
};

TEST(LogPathTest, PathsFollowHome) {
  ScopedHome home;
  const std::string h = home.path().string();
  EXPECT_EQ(GetBaseLogDir("robot"), h + "/.qox/robot");
  EXPECT_EQ(GetCredentialsFile(), h + "/.qox/credentials.trv");
  // The last part of the name goes below a Logs folder and the parts before it stay above: "a/b/c"
  // becomes a/b/Logs/c. Two rows stand out: the empty name gives Logs/.qox, and "b/" uses b on
  // both sides.
  struct Case {
    const char* name;
    const char* folder;  // below HOME
  } cases[] = {
      {"X", "/.qox/Logs/X"},   {"", "/.qox/Logs/.qox"},    {"a/b", "/.qox/a/Logs/b"}, {"a/b/c", "/.qox/a/b/Logs/c"},
      {"b/", "/.qox/b/Logs/b"}, {"a//b", "/.qox/a/Logs/b"}, {"./x", "/.qox/Logs/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetLogFolder(c.name), h + c.folder) << '"' << c.name << '"';

  ::unsetenv("HOME");
  // With HOME unset the home part is empty, so the paths begin at the root directory instead of
  // failing.
  EXPECT_EQ(GetBaseLogDir("robot"), "/.qox/robot");
  EXPECT_EQ(GetBaseLogDir(""), "/.qox/");
  EXPECT_EQ(GetCredentialsFile(), "/.qox/credentials.trv");
  EXPECT_EQ(GetLogFolder("X"), "/.qox/Logs/X");
  EXPECT_EQ(GetLogFolder(""), "/.qox/Logs/.qox");
}

// These need a process in which logging has never run; the threadsafe style runs
// the test body in a freshly started copy of this program.
class LogDeathTest : public LogTest {
 protected:
  // The style has to be set before EXPECT_EXIT runs. The fresh process goes through SetUp as well,
  // so it works with its own fixture objects.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    LogTest::SetUp();
  }
  // Runs `scenario` in the fresh process; it returns "" or what went wrong.
  template <typename F>
  void InFreshProcess(F scenario) {
    // The block runs only in the child. The scenario reports through a string because a gtest
    // expectation that fails in the child would not fail the parent; the exit status carries the
    // verdict, 0 for an empty string and 1 otherwise.
    EXPECT_EXIT(
        {
          std::string failure = scenario();
          smtp_.Stop();
          // _Exit skips the destructors that would remove this process's HOME.
          std::error_code ec;
          fs::remove_all(home_.path(), ec);
          if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
          std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
};

TEST_F(LogDeathTest, CloseBeforeAnyStartMovesLinesFromStandardErrorToStandardOutput) {
  InFreshProcess([&]() -> std::string {
    // Both captures end when the scenario returns, so a failure message printed afterwards reaches
    // the real standard error.
    Capture out(1), err(2);
    Log("before start");
    CloseLogging();
    Log("after close {}", 2);
    const std::string o = out.Finish(), e = err.Finish();
    if (!std::regex_match(e, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d before start\n)"))) return "stderr: " + e;
    if (!std::regex_match(o, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d after close 2\n)"))) return "stdout: " + o;
    if (!smtp_.Messages().empty()) return "something was mailed";
    if (fs::exists(Qox() / "Logs")) return "a log folder was made";
    return "";
  });
}

TEST_F(LogDeathTest, FirstStartAnnouncesItsFileOnStandardErrorOnly) {
  InFreshProcess([&]() -> std::string {
    Capture out(1), err(2);
    orvane_error::Error started = StartLogging(kLogName, "run");
    const std::string path = CurrentLogFile();
    Log("inside");
    const std::string o = out.Finish(), e = err.Finish();
    if (started) return "start failed: " + orvane_error::ToString(started);
    if (!std::regex_match(e, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Logging to )" + path + "\n")))
      return "stderr: " + e;
    if (!std::regex_match(o, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d inside\n)"))) return "stdout: " + o;
    // Comparing the file with standard output also shows that the "Logging to" line, seen only on
    // standard error, is not in the file.
    if (ReadFile(path) != o) return "file: " + ReadFile(path);
    return "";
  });
}

TEST_F(LogTest, RunWritesEachLineToStandardOutputFileAndMemoryThenMailsIt) {
  ASSERT_EQ(StartLogging(kLogName, "run1"), nullptr);
  const fs::path path = CurrentLogFile();
  EXPECT_EQ(path.parent_path(), Qox() / "Logs/run1");
  EXPECT_TRUE(std::regex_match(path.filename().string(),
                               std::regex(R"(QOXClientLog-_linux-amd64_\d\d-\d\d-\d{4}-\d\d-\d\d-\d\d)")))
      << path;
  // Owner-only, whatever the umask allows beyond that.
  EXPECT_EQ(Mode(path) & 0077, 0u);
  EXPECT_EQ(Mode(Qox() / "Logs") & 0077, 0u);
  EXPECT_EQ(Mode(Qox() / "Logs/run1") & 0077, 0u);

  // Starts after StartLogging, so the announcement of the file is not part of the text compared
  // with the file below.
  Capture out(1);
  Log("first {}", 1);
  Log("ends with a line feed\n");
  Log("");
  LogLine("two\nlines");
  const std::string printed = out.Finish();

  const std::string file = ReadFile(path);
  EXPECT_EQ(file, printed);
  EXPECT_EQ(CurrentLogCopy(), file);
  const std::vector<std::string> lines = Lines(file);
  // Four calls give five lines: the message that ends with a line feed gets no second one, the
  // empty message still makes a line, and "two\nlines" makes two.
  ASSERT_EQ(lines.size(), 5u) << file;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first 1)")));
  // Offset 20 skips the 19-character stamp and the space after it.
  EXPECT_EQ(lines[1].substr(20), "ends with a line feed");
  // From offset 19 only the separating space is left, as the message was empty.
  EXPECT_EQ(lines[2].substr(19), " ");
  EXPECT_EQ(lines[3].substr(20), "two");
  // The stamp is added once per call, so the second half of a two-line message stands without one.
  EXPECT_EQ(lines[4], "lines");

  CloseLogging();
  std::vector<nlohmann::json> mails = smtp_.Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["subject"], "default-run1");
  EXPECT_EQ(mails[0]["body"], file);
  EXPECT_EQ(CurrentLogFile(), "");
  EXPECT_EQ(CurrentLogCopy(), "");

  Capture after(1);
  Log("after close");
  EXPECT_NE(after.Finish().find("after close\n"), std::string::npos);
  // A line logged after the close must not reach the finished file, which is why it is read again.
  EXPECT_EQ(ReadFile(path), file);
}

TEST_F(LogTest, EmptyAndNestedFolderNames) {
  struct Case {
    const char* name;
    const char* folder;
  } cases[] = {{"", "Logs/.qox"}, {"a/b", "a/Logs/b"}};
  for (const Case& c : cases) {
    ASSERT_EQ(StartLogging(kLogName, c.name), nullptr);
    EXPECT_EQ(fs::path(CurrentLogFile()).parent_path(), Qox() / c.folder);
    CloseLogging();
  }
  std::vector<nlohmann::json> mails = smtp_.Messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0]["subject"], "default-");
  EXPECT_EQ(mails[1]["subject"], "default-a/b");
}

TEST_F(LogTest, RepeatedStartMailsThePreviousRunBeforeTheNewFileOpens) {
  ASSERT_EQ(StartLogging(kLogName, "run1"), nullptr);
  const std::string first = CurrentLogFile();
  Log("in run one");

  // In a process that has already started logging, the announcement of the next file goes to
  // standard output, unlike the very first start, which uses standard error.
  Capture out(1);
  orvane_error::Error restarted = StartLogging(kLogName, "run2");
  const std::string printed = out.Finish();
  ASSERT_EQ(restarted, nullptr);
  const std::string second = CurrentLogFile();

  EXPECT_NE(printed.find("Logging to " + second + "\n"), std::string::npos) << printed;
  std::vector<nlohmann::json> mails = smtp_.Messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["subject"], "default-run1");
  EXPECT_EQ(mails[0]["body"], ReadFile(first));
  EXPECT_NE(ReadFile(first).find("in run one\n"), std::string::npos);
  // The announcement belongs to neither run: it is absent from the first file, and the second file
  // and the memory copy begin empty.
  EXPECT_EQ(ReadFile(first).find("Logging to"), std::string::npos);
  EXPECT_EQ(ReadFile(second), "");
  EXPECT_EQ(CurrentLogCopy(), "");

  Log("in run two");
  CloseLogging();
  mails = smtp_.Messages();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[1]["subject"], "default-run2");
  EXPECT_EQ(mails[1]["body"], ReadFile(second));
  EXPECT_EQ(Lines(ReadFile(second)).size(), 1u);
}

TEST_F(LogTest, TwoStartsInTheSameSecondAppendToOneFile) {
  // The file name has a resolution of one second: try until both starts share one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_EQ(StartLogging(kLogName, "same"), nullptr);
    const std::string first = CurrentLogFile();
    Log("line a {}", attempt);
    ASSERT_EQ(StartLogging(kLogName, "same"), nullptr);
    // The clock moved on between the two starts. Skipping before "line b" is logged leaves the
    // newer file empty, so if the next attempt falls in that same second and reuses it, the count
    // of two lines below still holds.
    if (CurrentLogFile() != first) continue;
    Log("line b {}", attempt);
    const std::vector<std::string> lines = Lines(ReadFile(first));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(20), "line a " + std::to_string(attempt));
    EXPECT_EQ(lines[1].substr(20), "line b " + std::to_string(attempt));
    return;
  }
  FAIL() << "no two starts within one second";
}

TEST_F(LogTest, ClosingTwiceMailsOnce) {
  ASSERT_EQ(StartLogging(kLogName, "run"), nullptr);
  Log("x");
  CloseLogging();
  Capture out(1);
  // With no run open this must neither mail again nor redirect later lines.
  CloseLogging();
  Log("still standard output");
  EXPECT_NE(out.Finish().find("still standard output\n"), std::string::npos);
  EXPECT_EQ(smtp_.Messages().size(), 1u);
}

TEST_F(LogTest, AFolderThatCannotBeMadeFailsWithCode17) {
  ASSERT_EQ(StartLogging(kLogName, "run"), nullptr);
  Log("the running log");
  // The temporary stream is closed at the end of the statement, so the plain file exists before
  // StartLogging needs a folder of that name and mkdir fails.
  std::ofstream(Qox() / "blocked") << "a file where a folder should be";

  orvane_error::Error err = StartLogging(kLogName, "blocked/inner");
  ASSERT_TRUE(orvane_error::IsFailure(err));
  EXPECT_EQ(err->code(), 17);
  const std::string& d = err->description();
  EXPECT_EQ(d, "mkdir " + (Qox() / "blocked").string() + ": Not a directorylinux amd64");

  // The running log was closed and mailed; lines now go to standard output only.
  EXPECT_EQ(CurrentLogFile(), "");
  // The mail arrived although the new start failed, so the old run is ended before the new folder
  // is made.
  ASSERT_EQ(smtp_.Messages().size(), 1u);
  EXPECT_NE(smtp_.Messages()[0]["body"].get<std::string>().find("the running log"), std::string::npos);
  Capture out(1);
  Log("later");
  EXPECT_NE(out.Finish().find("later\n"), std::string::npos);
}

TEST_F(LogTest, FolderNamesThatLeaveTheLogTreeOrCarryControlCharactersAreRefused) {
  // Covers ".." as a whole path part, an absolute path, and control characters. The NUL entry
  // passes its length, 8, because a plain C string would end after "nul".
  const std::string refused[] = {
      "../escape", "a/../../escape", "..", "a/..", "/tmp/absolute", "line\nfeed", "cr\rBcc: x@example.test",
      "tab\tname", std::string("nul\0name", 8), "del\x7f",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    orvane_error::Error err = StartLogging(kLogName, name);
    ASSERT_TRUE(orvane_error::IsFailure(err));
    EXPECT_EQ(err->code(), 17);
    EXPECT_TRUE(err->description().ends_with("linux amd64"));
    EXPECT_EQ(CurrentLogFile(), "");
  }
  EXPECT_FALSE(fs::exists(home_.path() / "escape"));
  // Neither Logs nor "a" exists, so a refused name leaves no partly made folders behind.
  EXPECT_FALSE(fs::exists(Qox() / "Logs"));
  EXPECT_FALSE(fs::exists(Qox() / "a"));
  EXPECT_TRUE(smtp_.Messages().empty());

  // Dots are refused only when ".." is a complete path part, so "a..b" and "trailing../x" are
  // valid names.
  for (const char* accepted : {"a..b", "trailing../x", "spaces and ünïcode"}) {
    EXPECT_EQ(StartLogging(kLogName, accepted), nullptr) << accepted;
    CloseLogging();
  }
}

// Lines logged from several threads while the output switches back and forth:
// each line lands whole, once, on one side of each switch.
TEST_F(LogTest, LinesStayWholeWhileTheOutputSwitches) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 6;
  // Standard error takes the lines if logging has never run in this process and standard output
  // does otherwise, so both are captured.
  Capture out(1), err(2);
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &stop, &logged] {
      for (int i = 0; !stop; ++i) {
        Log("thread {} line {} {}", t, i, std::string(40, 'p'));
        // Counted after Log has returned; once the threads are joined the total equals the number
        // of lines logged.
        ++logged;
      }
    });
  std::vector<std::string> files;
  for (int r = 0; r < kRuns; ++r) {
    // Leaves the loop instead of asserting: returning here with joinable threads would end the
    // process through std::terminate. The size check after the join reports the failure.
    if (StartLogging(kLogName, "switch" + std::to_string(r))) break;
    files.push_back(CurrentLogFile());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CloseLogging();
  }
  // The threads are joined before the captures finish, so every counted line is in the captured
  // text.
  stop = true;
  for (std::thread& t : threads) t.join();
  const std::string printed = out.Finish() + err.Finish();

  ASSERT_EQ(files.size(), static_cast<size_t>(kRuns));
  EXPECT_TRUE(AllWholeLines(printed));
  const std::vector<std::string> printedLines = Lines(printed);
  const std::set<std::string> printedSet(printedLines.begin(), printedLines.end());
  std::set<std::string> seen;
  for (const std::string& l : printedLines)
    if (l.find(" thread ") != std::string::npos) {
      EXPECT_TRUE(seen.insert(l.substr(20)).second) << l;
    }
  EXPECT_EQ(seen.size(), static_cast<size_t>(logged.load()));

  std::vector<nlohmann::json> mails = smtp_.Messages();
  ASSERT_EQ(mails.size(), static_cast<size_t>(kRuns));
  for (int r = 0; r < kRuns; ++r) {
    const std::string file = ReadFile(files[r]);
    EXPECT_NE(file.find(" thread "), std::string::npos) << files[r];
    EXPECT_TRUE(AllWholeLines(file)) << files[r];
    // The mail holds the run up to its close; lines logged while it was sent follow in the file.
    const std::string body = mails[r]["body"];
    EXPECT_EQ(file.compare(0, body.size(), body), 0) << files[r];
    // Each line in a file must also have been printed; the set makes the count 1 however often
    // that text occurs.
    for (const std::string& l : Lines(file)) EXPECT_EQ(printedSet.count(l), 1u) << l;
  }
}

}  // namespace
}  // namespace orvane_perf
