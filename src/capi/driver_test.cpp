/*
 * Checks the driver's building blocks inside the test process and its command line from outside.
 * The throttle, argument parser, sample makers and keyboard code are called directly, with
 * KeyboardControl and DriverState carrying the flags from a key press to a sample. Exit status and
 * printed text are taken from the built program, which RunDriver starts as a child. The table
 * tests put each input into SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capi/client_interface_opencv.h"
#include "capi/driver_process.h"
#include "capi/keyboard_controller.h"
#include "capi/version.h"
#include "qox_data.pb.h"
#include "qox_data_audio.pb.h"
#include "qox_data_motor.pb.h"

namespace qox_driver {
namespace {

using namespace std::chrono_literals;

// The expected values fit a rate cut to a whole number before the division: 2.9 counts as 2 and
// gives 500 ms, 3 gives 333333333 ns with the rest dropped. 0.5 counts as 0, which must give 0 ns
// and not a division by zero. A negative rate keeps its sign, so callers have to refuse intervals
// that are not positive.
TEST(DriverTest, ThrottleIsOneSecondOverTheWholeRate) {
  struct Case {
    float rate;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases{{20, 50ms}, {1, 1s}, {2, 500ms}, {10, 100ms}, {2.9f, 500ms},
                                {3, 333333333ns}, {0.5f, 0ns}, {0, 0ns}, {-4, -250ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(GetThrottle(c.rate), c.want);
  }
}

// A rate that gives no interval logs and returns before opening anything (an
// open here, before any setup, would end the test process).
TEST(DriverTest, SetLoopWithoutAnIntervalLogsAndDoesNothing) {
  // -1 gives a negative interval and 0.5 a zero one, the two ways a rate can fail. The counter in
  // the sample maker shows that no sample was asked for either.
  DriverState state;
  int made = 0;
  for (float rate : {-1.0f, 0.5f}) {
    SCOPED_TRACE(rate);
    testing::internal::CaptureStderr();
    ExternalSetModalityLoop(state, "robot-1", "speech", false, 3,
                            [&] {
                              ++made;
                              return SampleSpeech();
                            },
                            rate);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Could not start set modality loop. Throttle calculation error"),
              std::string::npos);
  }
  EXPECT_EQ(made, 0);
}

// The wanted lists pin the precedence: "all" replaces everything else, even "all-motor", and
// "all-motor" is the full list with "motor" added at the end. Flags count only before the first
// name, so a later "-v" is kept as a modality.
TEST(DriverTest, ModalityListFromArguments) {
  const std::vector<std::string> all = kAllModalities;
  std::vector<std::string> allMotor = all;
  allMotor.push_back("motor");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;
    bool version;
  };
  const std::vector<Case> cases{
      {{"vision", "speech"}, {"vision", "speech"}, false},
      {{"all"}, all, false},
      {{"motor", "all"}, all, false},
      {{"all-motor"}, allMotor, false},
      {{"all", "all-motor"}, all, false},  // "all" wins
      {{}, {}, false},
      {{"-v"}, {}, true},
      {{"--version", "vision"}, {"vision"}, true},
      {{"-version=false", "control"}, {"control"}, false},
      {{"vision", "-v"}, {"vision", "-v"}, false},  // flags end at the first name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ListText(c.args));
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_TRUE(line.failure.empty()) << line.failure;
    EXPECT_EQ(line.modalities, c.want);
    EXPECT_EQ(line.version, c.version);
  }
  EXPECT_EQ(ParseCommandLine({"-x"}).failure, "flag provided but not defined: -x");
  EXPECT_EQ(ListText({"vision", "speech"}), "[vision speech]");
}

// At rest z is 0.5, not 0: up raises it to 1 and down lowers it to 0, while x, y and the turn rest
// at 0. With forward and backward both set, forward wins. Left and a left turn are positive.
TEST(DriverTest, MotorSampleFollowsTheKeys) {
  struct Case {
    std::vector<char> keysSet;  // flags: f b l r u d L R
    float x, y, z, rz;
  };
  const std::vector<Case> cases{
      {{}, 0, 0, 0.5f, 0},       {{'f'}, 1, 0, 0.5f, 0},    {{'b'}, -1, 0, 0.5f, 0},
      {{'f', 'b'}, 1, 0, 0.5f, 0}, {{'l'}, 0, 1, 0.5f, 0},  {{'r'}, 0, -1, 0.5f, 0},
      {{'u'}, 0, 0, 1, 0},       {{'d'}, 0, 0, 0, 0},       {{'L'}, 0, 0, 0.5f, 1},
      {{'R'}, 0, 0, 0.5f, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keysSet.begin(), c.keysSet.end()));
    KeyboardControl keys;
    for (char k : c.keysSet) {
      switch (k) {
        case 'f': keys.mMoveForward = true; break;
        case 'b': keys.mMoveBackward = true; break;
        case 'l': keys.mMoveLeft = true; break;
        case 'r': keys.mMoveRight = true; break;
        case 'u': keys.mMoveUp = true; break;
        case 'd': keys.mMoveDown = true; break;
        case 'L': keys.mRotateLeft = true; break;
        case 'R': keys.mRotateRight = true; break;
      }
    }
    auto sample = SampleMotor(keys);
    auto* motor = dynamic_cast<qox::data::MotorSample*>(sample.get());
    // A fatal check, since the lines below go through the pointer.
    ASSERT_NE(motor, nullptr);
    EXPECT_TRUE(motor->workspacereceived());
    const auto& v = motor->locomotion();
    EXPECT_EQ(v.translationalvelocity().x(), c.x);
    EXPECT_EQ(v.translationalvelocity().y(), c.y);
    EXPECT_EQ(v.translationalvelocity().z(), c.z);
    EXPECT_EQ(v.rotationalvelocity().x(), 0);
    EXPECT_EQ(v.rotationalvelocity().y(), 0);
    EXPECT_EQ(v.rotationalvelocity().z(), c.rz);
  }
}

// The casts are to references, so a sample of the wrong type throws and fails the test instead of
// giving a null pointer.
TEST(DriverTest, FixedSamples) {
  auto speech = SampleSpeech();
  EXPECT_EQ(dynamic_cast<qox::data::StringSample&>(*speech).data(), "Robots will dominate this world");
  auto emotion = SampleEmotion();
  EXPECT_EQ(dynamic_cast<qox::data::StringSample&>(*emotion).data(), "angry");
  auto voice = SampleVoice();
  const auto& audio = dynamic_cast<qox::data::AudioSample&>(*voice);
  EXPECT_TRUE(audio.data().empty());
  EXPECT_EQ(audio.channels(), 1u);
  EXPECT_EQ(audio.samplerate(), 16000u);
  EXPECT_EQ(audio.numsamples(), 1000u);
  EXPECT_EQ(audio.compression(), qox::data::AudioSample::RAW);
}

// Each sample uses up the flag, so it is set again on every pass. The counter lives in the state
// and runs 1, 2, 0, 1: four passes are needed to see it wrap and go on. The last call finds the
// flag clear and must give no sample.
TEST(DriverTest, ControlSampleOnlyWhenTheFlagIsSetAndCountsOneTwoZero) {
  DriverState state;
  EXPECT_EQ(SampleControl(state), nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < 4; ++i) {
    state.keyboard.mChangeCamSetFlag = true;
    auto sample = SampleControl(state);
    ASSERT_NE(sample, nullptr);
    EXPECT_FALSE(state.keyboard.mChangeCamSetFlag);
    texts.push_back(dynamic_cast<qox::data::StringSample&>(*sample).data());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"camera_set":1})", R"({"camera_set":2})", R"({"camera_set":0})",
                                             R"({"camera_set":1})"}));
  EXPECT_EQ(SampleControl(state), nullptr);
}

// Follows one KeyboardControl through a run of keys, so each check depends on the events before
// it. Motion flags fall with the next event of another kind, while look flags stay until the
// opposite arrow or Space.
TEST(DriverTest, KeysSetAndClearFlags) {
  KeyboardControl keys;
  KeyDecoder decoder;
  std::deque<KeyEvent> events;
  // Up arrow, "w", an escape sequence cut in two, then "a".
  decoder.Feed("\x1b[Aw\x1b", events);
  // The kept ESC joins with "[D" to make a left arrow, so the two calls give four events: up, w,
  // left, a.
  decoder.Feed("[Da", events);
  ASSERT_EQ(events.size(), 4u);

  keys.Apply(events[0]);  // up
  EXPECT_TRUE(keys.mLookUp);
  keys.Apply(events[1]);  // w
  EXPECT_TRUE(keys.mMoveForward);
  EXPECT_TRUE(keys.mLookUp);  // look flags stay
  keys.Apply(events[2]);     // left arrow clears motion
  EXPECT_FALSE(keys.mMoveForward);
  EXPECT_TRUE(keys.mLookLeft);
  keys.Apply(events[3]);  // a
  EXPECT_TRUE(keys.mRotateLeft);
  keys.Apply({Key::Char, 'd'});
  EXPECT_TRUE(keys.mRotateRight);
  EXPECT_FALSE(keys.mRotateLeft);
  keys.Apply({Key::Char, 'z'});
  EXPECT_TRUE(keys.mMoveUp);
  EXPECT_FALSE(keys.mRotateRight);
  keys.Apply({Key::Down, 0});
  EXPECT_TRUE(keys.mLookDown);
  EXPECT_FALSE(keys.mLookUp);
  EXPECT_FALSE(keys.mMoveUp);
  // Look left is still set here from the third event, as the down arrow cleared only look up.
  // Space has to clear both axes.
  keys.Apply({Key::Space, 0});
  EXPECT_FALSE(keys.mLookDown || keys.mLookLeft || keys.mLookUp || keys.mLookRight);
}

TEST(DriverTest, KeyboardTaskEndsAtOnceWithoutATerminal) {
  // Standard input belongs to the whole process, so a duplicate is kept and put back for the tests
  // that follow.
  const int saved = ::dup(STDIN_FILENO);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, STDIN_FILENO);
  KeyboardControl keys;
  StopSignal stop;  // never requested: only the missing terminal ends the task
  testing::internal::CaptureStderr();
  keys.Start(stop);
  const std::string log = testing::internal::GetCapturedStderr();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(null);
  EXPECT_NE(log.find("standard input is not a terminal"), std::string::npos);
}

using qox_driver_test::DriverRun;
using qox_driver_test::RunDriver;

// The child gets the temporary folder through the inherited HOME, because RunDriver is called
// without a home of its own.
TEST(DriverTest, VersionFlagPrintsTheVersionAndExitsBeforeAnySetup) {
  const std::string version = capi::Version();
  for (const char* flag : {"-version", "-v"}) {
    SCOPED_TRACE(flag);
    // A HOME without anything: a setup would have made a log folder there.
    char home[] = "/tmp/qox-driver-test-XXXXXX";
    // mkdtemp writes the final name into the array, so a fresh template is needed on each pass.
    ASSERT_NE(::mkdtemp(home), nullptr);
    ::setenv("HOME", home, 1);
    const DriverRun run = RunDriver({flag, "vision"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, version + "\n");
    // rmdir succeeds only on an empty folder, which makes it the check that nothing was written.
    EXPECT_EQ(::rmdir(home), 0) << "the driver wrote into HOME";
  }
  // Four line ends belong to the version text itself; the driver prints one more after it.
  EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 4);
}

TEST(DriverTest, UnknownFlagEndsWithUsage) {
  // RunDriver reports 127 when the program cannot be started and -1 when it does not exit
  // normally, so 2 is the driver's own answer.
  EXPECT_EQ(RunDriver({"-nosuchflag"}).status, 2);
}

}  // namespace
}  // namespace qox_driver
