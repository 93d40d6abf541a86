// Drives the twelve exports through dlopen, as a host does.
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <gtest/gtest.h>

#include "fixtures/host/host_library.h"
#include "fixtures/host/host_schema.h"

// The sanitizers' allocators keep their own count; glibc's is read otherwise.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// The weak symbol is null unless a sanitizer runtime defines it, so its address decides which
// count is read. Only differences between two calls are used, never the absolute number.
size_t AllocatedBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

using host::AsCMessage;
using host::GetBool;
using host::GetInt;
using host::GetString;

// The first text answers calls on a library that was never set up, the second calls after a close.
// UpdateTextureGo is the exception and gives the second text in both states.
const char kSetupNotCalled[] = "Setup has not been called";
const char kSetupFirst[] = "Setup needs to be called first";
const char kLoginFirst[] = "Login needs to be called first";

// Shares one loaded library, one schema and one HOME among all tests of the suite. The library
// keeps its client state from test to test, so a test that needs a session calls Setup itself and
// closes it at the end.
class ExportsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps runs at the same time apart. HOME is set before the library is loaded,
    // and the log files are later looked for under this folder.
    home = std::filesystem::temp_directory_path() / ("qox-exports-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    schema = new host::HostSchema(host::SchemaDir());
    lib = new host::HostLibrary(QOX_LIBRARY_PATH);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(home); }

  struct Expect {
    int code;
    std::string text;
  };

  // Some replies are an error themselves, others carry one in a field. With errorField "error" the
  // names become "error.Success" and "error.Code"; with null they are read from the top level.
  static void ExpectError(const char* type, CMessage m, const Expect& want, const char* errorField = nullptr) {
    auto reply = schema->Decode(type, m);
    ASSERT_NE(reply, nullptr) << "reply did not parse";
    std::string prefix = errorField ? std::string(errorField) + "." : "";
    EXPECT_FALSE(GetBool(*reply, prefix + "Success"));
    EXPECT_EQ(GetInt(*reply, prefix + "Code"), want.code);
    EXPECT_EQ(GetString(*reply, prefix + "Description"), want.text);
  }

  // Every export but VersionGo, SetupGo and CloseClientInterfaceGo, with the answer expected.
  struct Row {
    const char* name;
    Expect want;
  };
  // Calls the export each row names and compares its refusal. Names are matched by text, so a row
  // whose name fits no branch checks nothing. The requests are empty, which parses as a message of
  // defaults, so it is the client state that decides the answer.
  static void CheckAll(const std::vector<Row>& rows) {
    std::string empty;
    unsigned char texture[16] = {};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string n = row.name;
      if (n == "LoginUserGo") ExpectError("qox.common.Error", lib->LoginUserGo(AsCMessage(empty)), row.want);
      if (n == "GetRobotsGo") {
        // A refusal must fill both search errors and list no robots. The same reply is decoded
        // three times, so decoding must leave it readable.
        auto m = lib->GetRobotsGo(AsCMessage(empty));
        ExpectError("qox.sdk.GetRobotsProtoReply", m, row.want, "localSearchError");
        ExpectError("qox.sdk.GetRobotsProtoReply", m, row.want, "remoteSearchError");
        EXPECT_EQ(host::Count(*schema->Decode("qox.sdk.GetRobotsProtoReply", m), "robots"), 0);
      }
      if (n == "ConnectGo") ExpectError("qox.common.Error", lib->ConnectGo(AsCMessage(empty)), row.want);
      if (n == "OpenModalityGo") ExpectError("qox.common.Error", lib->OpenModalityGo("r1", AsCMessage(empty)), row.want);
      if (n == "SetModalityGo") {
        ExpectError("qox.common.Error", lib->SetModalityGo("r1", "motor", 7, AsCMessage(empty)), row.want);
      }
      if (n == "GetModalityGo") {
        auto m = lib->GetModalityGo("r1", "vision", 0);
        ExpectError("qox.sdk.GetModalityProto", m, row.want, "error");
        EXPECT_FALSE(host::Has(*schema->Decode("qox.sdk.GetModalityProto", m), "sample"));
      }
      if (n == "UpdateTextureGo") {
        ExpectError("qox.common.Error", lib->UpdateTextureGo("r1", 0, texture, sizeof texture, 0), row.want);
      }
      if (n == "CloseModalityGo") ExpectError("qox.common.Error", lib->CloseModalityGo("r1", "vision"), row.want);
      if (n == "DisconnectGo") ExpectError("qox.common.Error", lib->DisconnectGo("r1"), row.want);
    }
  }

  // Turns a request in protobuf text form into bytes and hands them to SetupGo. The bytes are gone
  // once this returns, so they only have to last for the call.
  static CMessage Setup(const std::string& text) {
    std::string bytes = schema->Encode("qox.sdk.SetupClientProto", text);
    return lib->SetupGo(AsCMessage(bytes));
  }

  // Static, because SetUpTestSuite fills them once before the first test and gtest makes a new
  // fixture object for each test.
  static inline std::filesystem::path home;
  static inline host::HostSchema* schema = nullptr;
  static inline host::HostLibrary* lib = nullptr;
};

// One sequence: the library is process-wide, so the three client states are
// walked in order: never set up, set up, closed, set up again.
TEST_F(ExportsTest, GatesForEveryClientState) {
  // The first block needs a library that was never set up, so this test has to run before any
  // other that calls Setup in the same process.
  const std::string notConnected = "Robot with id r1 has not been connected";

  // Never set up. A request that does not parse leaves it so.
  std::string garbage = "\xff\xff\xff";
  // Three bytes of 0xff start a protobuf tag that never ends, so the parse fails with code 12.
  EXPECT_EQ(GetInt(*schema->Decode("qox.common.Error", lib->SetupGo(AsCMessage(garbage))), "Code"), 12);
  lib->CloseClientInterfaceGo();  // only logs before setup
  CheckAll({{"LoginUserGo", {58, kSetupNotCalled}},
            {"GetRobotsGo", {58, kSetupNotCalled}},
            {"ConnectGo", {58, kSetupNotCalled}},
            {"OpenModalityGo", {58, kSetupNotCalled}},
            {"SetModalityGo", {58, kSetupNotCalled}},
            {"GetModalityGo", {58, kSetupNotCalled}},
            {"UpdateTextureGo", {58, kSetupFirst}},
            {"CloseModalityGo", {58, kSetupNotCalled}},
            {"DisconnectGo", {58, kSetupNotCalled}}});

  // Set up, not logged in.
  auto ok = schema->Decode("qox.common.Error", Setup("logDir: 'gates' audio_params { Backends: 'notinternal' }"));
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(GetBool(*ok, "Success"));
  // LoginUserGo is left out, as it is the one call this state lets through. CloseModalityGo and
  // DisconnectGo do not ask for a login: they go on to look for the robot and report it as not
  // connected, each with its own code.
  CheckAll({{"GetRobotsGo", {19, kLoginFirst}},
            {"ConnectGo", {19, kLoginFirst}},
            {"OpenModalityGo", {19, kLoginFirst}},
            {"SetModalityGo", {19, kLoginFirst}},
            {"GetModalityGo", {19, kLoginFirst}},
            {"UpdateTextureGo", {19, kLoginFirst}},
            {"CloseModalityGo", {23, notConnected}},
            {"DisconnectGo", {9, notConnected}}});

  // Closed. A request that does not parse leaves it closed.
  lib->CloseClientInterfaceGo();
  EXPECT_EQ(GetInt(*schema->Decode("qox.common.Error", lib->SetupGo(AsCMessage(garbage))), "Code"), 12);
  // Two kinds of refusal after a close: 58 asks for a new setup, 59 names the call that came too
  // late. Which export gives which is part of what hosts see, so the table spells out all nine.
  CheckAll({{"LoginUserGo", {58, kSetupFirst}},
            {"GetRobotsGo", {58, kSetupFirst}},
            {"ConnectGo", {58, kSetupFirst}},
            {"OpenModalityGo", {59, "Cannot OpenModality after CloseClientInterface"}},
            {"SetModalityGo", {59, "Cannot SetModality after CloseClientInterface"}},
            {"GetModalityGo", {59, "Cannot GetModality after CloseClientInterface"}},
            {"UpdateTextureGo", {58, kSetupFirst}},
            {"CloseModalityGo", {59, "Cannot CloseModality after CloseClientInterface"}},
            {"DisconnectGo", {59, "Cannot Disconnect after CloseClientInterface"}}});

  // Set up again: the closed gates are gone.
  ASSERT_TRUE(GetBool(*schema->Decode("qox.common.Error", Setup("logDir: 'again'")), "Success"));
  // One row is enough: DisconnectGo answered 59 while closed, and 9 shows that the call gets as
  // far as the robot lookup again.
  CheckAll({{"DisconnectGo", {9, notConnected}}});
  lib->CloseClientInterfaceGo();
}

TEST_F(ExportsTest, VersionText) {
  const std::string text = lib->VersionGo();
  // rfind with position 0 is a test for the start of the text. The comparison stops at the opening
  // quote, so the tags of a build may differ.
  EXPECT_EQ(text.rfind("QOX Client           version v4.3.0.2831 \n"
                       "QOX Core             version v4.5.3.1953\n"
                       "Built with QoxMessages v1.1.57 on 2025-05-11T22:49:53-BST with tags \"",
                       0),
            0u)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  // The first text was copied into a string before this call, so the comparison holds even if both
  // calls return the same buffer.
  const char* second = lib->VersionGo();
  EXPECT_EQ(text, second);
}

TEST_F(ExportsTest, InputsThatMustNotBeDereferenced) {
  ASSERT_TRUE(GetBool(*schema->Decode("qox.common.Error", Setup("logDir: 'inputs'")), "Success"));
  // {0, null} parses as a request with every field at its default.
  EXPECT_TRUE(GetBool(*schema->Decode("qox.common.Error", lib->SetupGo(CMessage{0, nullptr})), "Success"));

  auto code = [&](CMessage m) { return GetInt(*schema->Decode("qox.common.Error", m), "Code"); };
  // A length without data must be refused by looking at the pair alone, unlike {0, null} above.
  EXPECT_EQ(code(lib->SetupGo(CMessage{5, nullptr})), 12);
  char one = 0;
  // Only one byte stands behind the pointer, so the length has to be refused before any read. 2^31
  // is one more than a signed 32-bit integer holds.
  EXPECT_EQ(code(lib->LoginUserGo(CMessage{uint64_t{1} << 31, &one})), 12);
  // 2^40 has its low 32 bits all zero: cut to 32 bits it would pass as an empty request and get
  // the login error instead of 12.
  EXPECT_EQ(code(lib->SetModalityGo("r1", "motor", 7, CMessage{uint64_t{1} << 40, &one})), 12);
  EXPECT_EQ(code(lib->SetModalityGo("r1", "motor", 7, CMessage{3, nullptr})), 12);
  // Without a login a good texture gets 19, so 69 here shows that the texture arguments are
  // checked before the login. Null is refused with a plausible size and with 0, and a real pointer
  // with a size above 2^31.
  EXPECT_EQ(code(lib->UpdateTextureGo("r1", 0, nullptr, 640 * 480 * 4, 0)), 69);
  EXPECT_EQ(code(lib->UpdateTextureGo("r1", 0, nullptr, 0, 0)), 69);
  EXPECT_EQ(code(lib->UpdateTextureGo("r1", 0, reinterpret_cast<unsigned char*>(&one), 0x80000001u, 0)), 69);
  // Null strings read as empty ids.
  EXPECT_EQ(code(lib->DisconnectGo(nullptr)), 9);
  lib->CloseClientInterfaceGo();
}

// A ring result stays readable while 149 further ring calls are made
// (AddressSanitizer reports a read of a released block).
TEST_F(ExportsTest, RingResultLifetime) {
  ASSERT_TRUE(GetBool(*schema->Decode("qox.common.Error", Setup("logDir: 'ring'")), "Success"));
  CMessage first = lib->GetModalityGo("r1", "vision", 0);
  // Copied while the result is fresh, to have something to compare with after the other calls.
  const std::string copy(static_cast<const char*>(first.data), first.len);
  // With the first result this makes 150 ring calls, the most after which it must still be
  // readable. The three exports take turns because they share one ring; a separate ring for each
  // would not be filled by this.
  for (int i = 0; i < 149; ++i) {
    if (i % 3 == 0) lib->SetModalityGo("r1", "motor", 7, CMessage{0, nullptr});
    if (i % 3 == 1) lib->GetModalityGo("r1", "vision", 0);
    if (i % 3 == 2) lib->UpdateTextureGo("r1", 0, nullptr, 0, 0);
  }
  EXPECT_EQ(std::string(static_cast<const char*>(first.data), first.len), copy);
  lib->CloseClientInterfaceGo();
}

// Setup and close keep the result ring: a host that sets up, fills the ring and
// closes again and again holds one ring of results, not one per cycle, and a
// result taken just before a setup reads the same after it.
TEST_F(ExportsTest, RingAcrossSetupAndClose) {
  auto cycle = [&] {
    Setup("logDir: 'cycles'");
    for (int i = 0; i < 150; ++i) lib->GetModalityGo("r1", "vision", 0);
    lib->CloseClientInterfaceGo();
  };
  // Ten cycles first, so that memory taken once and kept is already in the starting count.
  for (int i = 0; i < 10; ++i) cycle();
  const size_t before = AllocatedBytes();
  // The limit below is 1 MiB, a quarter of the 4 MiB that 400 kept rings would take, which leaves
  // room for ordinary variation.
  for (int i = 0; i < 400; ++i) cycle();
  // A ring kept per cycle, with its 150 small replies, would be some 10 KiB a
  // cycle: 4 MiB over these.
  EXPECT_LT(AllocatedBytes(), before + (1 << 20)) << "from " << before;

  Setup("logDir: 'cycles'");
  CMessage held = lib->GetModalityGo("r1", "vision", 0);
  const std::string copy(static_cast<const char*>(held.data), held.len);
  // Set up a second time without a close between, while the result is still held.
  Setup("logDir: 'cycles'");
  EXPECT_EQ(std::string(static_cast<const char*>(held.data), held.len), copy);
  // Together with the held result these fill the ring's 150 places, so one more ring call here
  // could release it. The close that follows must not release it either.
  for (int i = 0; i < 149; ++i) lib->SetModalityGo("r1", "motor", 7, CMessage{0, nullptr});
  lib->CloseClientInterfaceGo();
  EXPECT_EQ(std::string(static_cast<const char*>(held.data), held.len), copy);
}

// Host threads call the three ring exports at once; before setup too (the ring
// is made once, not per refused call).
TEST_F(ExportsTest, ConcurrentRingCalls) {
  // Four threads make 500 rounds of two calls, 4000 in all, which turns a ring of 150 over more
  // than 26 times. Only the pointers are checked: by the time a thread looked at the bytes, the
  // others could have pushed its result out.
  auto hammer = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          CMessage a = lib->SetModalityGo("r1", "motor", 7, CMessage{0, nullptr});
          CMessage b = lib->GetModalityGo("r1", "vision", 0);
          // A fatal failure inside the lambda returns from that thread's function only; the other
          // threads run on and are still joined.
          ASSERT_NE(a.data, nullptr);
          ASSERT_NE(b.data, nullptr);
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  // Runs once with no session open and once with one, as refused calls go through the ring too.
  hammer();
  ASSERT_TRUE(GetBool(*schema->Decode("qox.common.Error", Setup("logDir: 'concurrent'")), "Success"));
  hammer();
  lib->CloseClientInterfaceGo();
}

// Setup derives the session audio settings from the request and logs them.
TEST_F(ExportsTest, SetupLogsTheAudioSettings) {
  struct Case {
    const char* request;
    std::vector<std::string> lines;
  };
  const std::string kRateWarning =
      "Transmit rate must always be set to 25 for optimal operation across all platforms. Overriding requested "
      "transmit rate";
  // Both buffer sizes fit a transmit rate of 25: 1000 / 25 is 40 in milliseconds, and 1280 is
  // twice 16000 / 25 in frames. The first request asks for 30, so its size also shows that the
  // override took effect.
  const Case cases[] = {
      {"logDir: 'audio-frames' audio_params { Backends: 'alsa' Backends: 'bogus' SampleRate: 16000 Channels: 1 "
       "SizeInFrames: true TransmitRate: 30 }",
       {"Backend bogus unrecognised", kRateWarning, "Audio with 1 channels @ 16000 sample rate and 1280 buffersize"}},
      {"logDir: 'audio-ms' audio_params { Backends: 'pulse' SampleRate: 48000 Channels: 2 TransmitRate: 25 }",
       {"Audio with 2 channels @ 48000 sample rate and 40 buffersize"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(GetBool(*schema->Decode("qox.common.Error", Setup(c.request)), "Success"));
    lib->CloseClientInterfaceGo();
    std::string logDir = c.request;
    // The name starts at index 9, right after the nine characters up to the opening quote, and
    // ends before the next quote: for 'audio-frames' that quote is at 21, which gives 12
    // characters. Every request therefore has to begin with logDir.
    logDir = logDir.substr(9, logDir.find('\'', 9) - 9);
    std::stringstream text;
    // All files below the folder are joined, so the test does not depend on their names. Each case
    // has a folder of its own, which keeps the lines of one out of the other.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home / ".qox" / "Logs" / logDir)) {
      if (entry.is_regular_file()) text << std::ifstream(entry.path()).rdbuf();
    }
    for (const std::string& line : c.lines) EXPECT_NE(text.str().find(line), std::string::npos) << line;
    // A case with a single line stands for one that must not warn; a new case that expects the
    // warning needs a second line.
    if (c.lines.size() == 1) {
      EXPECT_EQ(text.str().find(kRateWarning), std::string::npos) << "25 is not warned about";
    }
  }
}

}  // namespace
