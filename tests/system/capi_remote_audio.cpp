// The library's own audio path with remote robots, through the exported C
// functions (loaded with dlopen as a host does): a private PulseAudio daemon,
// reached through ALSA's default device, stands in for the machine's sound,
// the fake cloud relays the signalling and robot peer processes send
// "audition" and record the "voice" they receive.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/common/wait.h"
#include "fixtures/host/host_answer.h"
#include "fixtures/host/host_library.h"
#include "fixtures/host/host_schema.h"
#include "fixtures/robots/rtc_robot_fixture.h"
#include "fixtures/sound/pulse_test.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::Answer;
using host::AsCMessage;
using nlohmann::json;

// The tone robot r-1 sends on "audition", and the capture format of the setup
// (frames mode: 16000 Hz mono gives chunks of 1280 bytes, 40 ms).
constexpr double kToneHz = 440;
constexpr uint32_t kCaptureRate = 16000;
constexpr uint32_t kChunkBytes = 1280;
// Frequency tolerance of the tone recorded back from the sink's monitor.
constexpr double kToneTolerance = 10;
// Recorded sound needed for a frequency estimate.
constexpr size_t kRecordedSamples = kCaptureRate;  // 1 s

// Threads of robot sessions and their peer connections.
int SessionThreads() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    for (const char* prefix : {"rr:", "rtc:", "dc:"})
      if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

class RemoteAudioTest : public qox_test::PulseAudioTest {
 protected:
  static void SetUpTestSuite() {
    qox_test::PulseAudioTest::SetUpTestSuite();
    schema = new host::HostSchema(host::SchemaDir());
    lib = new host::HostLibrary(QOX_LIBRARY_PATH);
  }
  void TearDown() override {
    if (lib) lib->CloseClientInterfaceGo();
  }

  static json Robot(const std::string& id) {
    return {{"robot_id", id},
            {"name", "Sim " + id},
            {"robot_state", {{"available", true}, {"NetworkMode", "remote"}}},
            {"robot_config",
             {{"input_modalities", {"motor", "voice"}}, {"output_modalities", {"audition", "proprioception"}}}}};
  }

  // The cloud with robots r-1 (sending the tone on "audition") and, with
  // `two`, r-2 (sending no sound); the library set up with internal audio
  // through PulseAudio, logged in, both robots connected.
  void Start(bool two) {
    json robots = json::array({Robot("r-1")});
    if (two) robots.push_back(Robot("r-2"));
    ASSERT_TRUE(cloud_.Start({.dir = home_.path() / "cloud", .script = {{"robots", robots}}}));
    qox_test::WriteCloudSettings(home_.path(), cloud_,
                                 {{"ice_local_addresses", {"127.0.0.1"}}, {"disconnect_reply_wait_ms", 2000}});
    ASSERT_TRUE(robot1_.Start(home_.path() / "robot-1", "r-1",
                              {"--audition-tone", std::to_string(kToneHz), "--outputs", "audition,proprioception"}));
    if (two) ASSERT_TRUE(robot2_.Start(home_.path() / "robot-2", "r-2", {"--outputs", "proprioception"}));

    Expect(Call(lib->SetupGo, "qox.sdk.SetupClientProto",
                "logDir: 'audio' audio_params { Backends: 'alsa' SampleRate: " + std::to_string(kCaptureRate) +
                    " Channels: 1 SizeInFrames: true TransmitRate: 25 }"),
           true, 0);
    Expect(Call(lib->LoginUserGo, "qox.sdk.LoginProto", "username: 'ann@example.test' password: 's3cret'"), true, 0);
    std::string request = schema->Encode("qox.sdk.GetRobotsProtoRequest", "getRemote: true");
    auto list = schema->Decode("qox.sdk.GetRobotsProtoReply", lib->GetRobotsGo(AsCMessage(request)));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(host::Count(*list, "robots"), two ? 2 : 1);
    for (const char* id : {"r-1", "r-2"}) {
      if (!two && std::string(id) == "r-2") break;
      Expect(Call(lib->ConnectGo, "qox.sdk.ChosenRobotProto",
                  std::string("chosenOne { robot_id: '") + id + "' robot_state { available: true NetworkMode: 'remote' } }"),
             true, 0);
    }
  }

  static Answer Read(CMessage m) { return host::ReadAnswer(*schema, m); }
  static Answer Call(CMessage (*fn)(CMessage), const char* type, const std::string& text) {
    return host::CallExport(*schema, fn, type, text);
  }
  static void Expect(const Answer& a, bool success, int64_t code) { host::ExpectAnswer(a, success, code); }
  static Answer Open(const char* robot, const char* name) {
    std::string bytes = schema->Encode("qox.sdk.OpenModalityProto", std::string("modalityName: '") + name + "'");
    return Read(lib->OpenModalityGo(robot, AsCMessage(bytes)));
  }

  // One "audition" read: its error, and the Source of the sample's first
  // AudioSample when it carries one.
  struct Heard {
    Answer error;
    std::string source;
  };
  static Heard Listen(const char* robot, int blocking) {
    auto reply = schema->Decode("qox.sdk.GetModalityProto", lib->GetModalityGo(robot, "audition", blocking));
    if (!reply) return {{false, -1, "reply did not parse"}, ""};
    Heard heard{{host::GetBool(*reply, "error.Success"), host::GetInt(*reply, "error.Code"),
                 host::GetString(*reply, "error.Description")},
                ""};
    if (!heard.error.success) return heard;
    const auto* sample = reply->GetDescriptor()->FindFieldByName("sample");
    const auto& message = reply->GetReflection()->GetMessage(*reply, sample);
    auto audio = schema->Decode("qox.data.AudioSamples", host::GetString(message, "data"));
    if (audio && host::Count(*audio, "Samples") > 0) {
      const auto* list = audio->GetDescriptor()->FindFieldByName("Samples");
      heard.source = host::GetString(audio->GetReflection()->GetRepeatedMessage(*audio, list, 0), "Source");
    }
    return heard;
  }

  static inline host::HostSchema* schema = nullptr;
  static inline host::HostLibrary* lib = nullptr;
  qox_test::ScopedHome home_;
  qox_test::CloudServer cloud_;
  qox_test::RobotPeer robot1_, robot2_;
};

TEST_F(RemoteAudioTest, EachRobotHasItsOwnSoundBothWays) {
  Start(true);
  const pid_t recorder = server_->StartRecording(kCaptureRate, "monitor.raw");
  for (const char* name : {"voice", "audition"}) Expect(Open("r-1", name), true, 0);
  Expect(Open("r-2", "audition"), true, 0);

  // r-1's tone comes back to the host as r-1's samples...
  ASSERT_TRUE(qox_test::WaitUntil([] { return Listen("r-1", 0).source == "r-1"; }, 30s));
  // ...and never as r-2's, which sends no sound: r-2's reads find no audio.
  for (int blocking : {0, 1, 0, 1}) {
    SCOPED_TRACE(blocking);
    const Heard heard = Listen("r-2", blocking);
    EXPECT_FALSE(heard.error.success) << "r-2 answered a sample from " << heard.source;
    EXPECT_EQ(heard.error.code, 54);
    EXPECT_EQ(heard.error.text, blocking ? "Blocking limit reached" : "No audio data");
  }

  // The tone is played on the speaker: it comes back from the sink's monitor.
  ASSERT_TRUE(qox_test::WaitUntil(
      [&] {
        const auto recorded = server_->ReadRecording("monitor.raw");
        return recorded.size() >= kRecordedSamples && qox_test::Rms(recorded, 1) > 0.05;
      },
      30s));
  pid_t stop = recorder;
  qox_test::PulseAudioServer::EndChild(stop);
  // Silence before the playback started adds no zero crossings to the estimate.
  const auto recorded = server_->ReadRecording("monitor.raw");
  EXPECT_NEAR(qox_test::EstimateFrequency(recorded, 1, kCaptureRate), kToneHz, kToneTolerance);

  // The microphone (the sound server's default source, the sink's monitor)
  // reaches r-1 as "voice": one 16-bit chunk per sample in the capture format,
  // carrying the sound.
  ASSERT_TRUE(qox_test::WaitUntil(
      [&] {
        auto voice = robot1_.Data("voice");
        return std::any_of(voice.begin(), voice.end(), [](const json& d) { return d.value("peak", 0) > 1000; });
      },
      30s));
  for (const json& d : robot1_.Data("voice")) {
    EXPECT_EQ(d.value("data_type", -1), 2);
    EXPECT_EQ(d.value("samples", -1), 1);
    EXPECT_EQ(d.value("channels", -1), 1);
    EXPECT_EQ(d.value("sample_rate", -1), static_cast<int>(kCaptureRate));
    EXPECT_EQ(d.value("num_samples", -1), static_cast<int>(kChunkBytes));
    EXPECT_EQ(d.value("bytes", -1), static_cast<int>(kChunkBytes));
    EXPECT_EQ(d.value("compression", -1), 0);
  }
  EXPECT_TRUE(robot2_.Data("voice").empty());

  Expect(Read(lib->DisconnectGo("r-1")), true, 0);
  Expect(Read(lib->DisconnectGo("r-2")), true, 0);
  lib->CloseClientInterfaceGo();
  EXPECT_TRUE(qox_test::WaitUntil([] { return SessionThreads() == 0; }, 15s));
}

TEST_F(RemoteAudioTest, ANewSetupEndsTheSessionsItDrops) {
  // A robot playing "audition" is left connected when the host sets the
  // client up again: the new setup forgets it, and its session (playback,
  // peer connection, cloud connection) ends then, not at the next close.
  Start(false);
  Expect(Open("r-1", "audition"), true, 0);
  ASSERT_TRUE(qox_test::WaitUntil([] { return Listen("r-1", 0).source == "r-1"; }, 30s));
  Expect(Call(lib->SetupGo, "qox.sdk.SetupClientProto", "logDir: 'audio' audio_params { Backends: 'alsa' }"), true,
         0);
  EXPECT_TRUE(qox_test::WaitUntil([] { return SessionThreads() == 0; }, 15s));
}

}  // namespace
