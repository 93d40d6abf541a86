// The simulator's remote robot, reached the way a client's remote session
// reaches it: the library's login and robot session over the fake cloud and
// WebRTC, on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "fixtures/cloud/cloud_fixture.h"
#include "fixtures/common/child_process.h"
#include "fixtures/common/scoped_env.h"
#include "fixtures/common/scoped_home.h"
#include "fixtures/common/wait.h"
#include "orvane/login.h"
#include "orvane/robot_remote.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"
#include "qox_data_audio.pb.h"
#include "qox_data_motor.pb.h"
#include "qox_data_vision.pb.h"

namespace {

using nlohmann::json;
using qox::structs::DataMessage;
using namespace std::chrono_literals;

// Passed to the simulator on its command line and to the session's Setup, so both ends name the
// same robot.
constexpr char kRobotId[] = "sim-test-remote";
constexpr int kToneHz = 440;
constexpr int kSampleRate = 16000;
// Half a second of the tone is plenty to tell it from anything else.
constexpr size_t kToneSamples = kSampleRate / 2;
// Generous for a loaded machine: WebRTC set-up and the first coded frames.
constexpr auto kWait = 60s;

// Stands in for a record fetched from the cloud, which GetRemoteRobots would have marked "remote".
// Modalities are named from the robot's side: speech goes in, vision comes out.
qox::robot::Robot RobotRecord() {
  qox::robot::Robot robot;
  robot.set_robot_id(kRobotId);
  robot.set_name("Sim Remote");
  robot.mutable_robot_state()->set_available(true);
  robot.mutable_robot_state()->set_networkmode("remote");
  for (const char* in : {"motor", "speech", "emotion", "voice"}) robot.mutable_robot_config()->add_input_modalities(in);
  for (const char* out : {"vision", "proprioception", "audition"})
    robot.mutable_robot_config()->add_output_modalities(out);
  return robot;
}

// Power of one frequency in a block of samples (Goertzel).
double Power(const std::vector<int16_t>& pcm, double hz) {
  // s1 and s2 hold the last two outputs of a resonator tuned to hz. For 440 Hz the coefficient is
  // 2 * cos(0.1728), about 1.970.
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / kSampleRate);
  double s1 = 0, s2 = 0;
  for (int16_t x : pcm) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The result is not normalised: a matching tone of amplitude A over N samples gives about (A * N
  // / 2) squared. Compare only powers taken from the same block.
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

// One RGB pixel of an I420 frame (BT.601, limited range).
std::array<int, 3> Rgb(const std::string& i420, int w, int h, int x, int y) {
  const auto* p = reinterpret_cast<const uint8_t*>(i420.data());
  // The planes follow each other: w * h bytes of Y, then U and V at a quarter of that size, one
  // value for each 2x2 block. In a 4x4 frame, pixel (3, 2) reads Y at 11, U at 16 + 2 + 1 = 19 and
  // V at 16 + 4 + 2 + 1 = 23. Width and height must be even for these offsets to hold.
  const double Y = p[y * w + x] - 16.0;
  const double U = p[w * h + (y / 2) * (w / 2) + x / 2] - 128.0;
  const double V = p[w * h + (w / 2) * (h / 2) + (y / 2) * (w / 2) + x / 2] - 128.0;
  // The sums can leave the byte range: Y = 235 with V = 240 gives a red of about 434, which
  // becomes 255.
  auto clamp = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return {clamp(1.164 * Y + 1.596 * V), clamp(1.164 * Y - 0.392 * U - 0.813 * V), clamp(1.164 * Y + 2.017 * U)};
}

// Each test gets its own cloud, simulator process and connected session. SetUp builds them in that
// order because each needs the one before, and TearDown takes the session down first, while its
// peers still run.
class SimRemoteRobotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(orvane_perf::StartLogging("sim-remote", "test"), nullptr);
    ASSERT_TRUE(cloud_.Start({.dir = home_.path() / "cloud"}));
    // The simulator gets no cloud address on its command line, so these settings must be written
    // before it starts.
    qox_test::WriteCloudSettings(home_.path(), cloud_,
                                 {{"ice_local_addresses", {"127.0.0.1"}}, {"disconnect_reply_wait_ms", 2000}});
    // The simulator's codec.
    qox_fixtures::ScopedEnv codec("CODEC", "H264");
    // The child process inherits CODEC from the environment. The scoped value lasts until SetUp
    // returns, so the session's Setup and Connect below run under it as well.
    ASSERT_TRUE(robot_.Start({QOX_SIM_REMOTE_ROBOT_PATH, "--robot-id", kRobotId, "--expect", expect_.string()},
                             "READY "));

    info_ = std::make_shared<orvane_transport::WSInfo>();
    info_->WS = std::make_shared<orvane_transport::WebsocketTransport>();
    ASSERT_EQ(info_->WS->OpenChannel(static_cast<uint16_t>(cloud_.port()), "127.0.0.1"), nullptr);
    login_.set_username("sim@example.test");
    login_.set_password("s3cret");
    // The login runs over the same websocket that info_ then hands to the session, together with
    // the connection id the login returned.
    auto [user, connectionId, err] = orvane::LoginUser(*info_->WS, login_.username(), login_.password(), false, "");
    ASSERT_TRUE(orvane_error::IsSuccess(err)) << orvane_error::ToString(err);
    info_->ConnectionID = connectionId;

    session_ = std::make_shared<orvane::RobotRemote>();
    qox::sdk::ModuleConfig config;
    config.mutable_audio_params()->add_backends("notinternal");  // samples to the host, no devices
    err = session_->Setup(config, kRobotId, RobotRecord(), user, info_, login_);
    ASSERT_TRUE(orvane_error::IsSuccess(err)) << orvane_error::ToString(err);
    err = session_->Connect();
    ASSERT_TRUE(orvane_error::IsSuccess(err)) << orvane_error::ToString(err);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a failed ASSERT in SetUp, so session_ may still be null
    // here.
    if (session_) session_->Disconnect();
    session_.reset();
    robot_.Stop();
    orvane_perf::CloseLogging();
  }

  // OpenModality succeeding means only that the request went through. The wait below polls until
  // every name reports open, with one kWait for all of them together.
  void Open(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      qox::sdk::OpenModalityProto open;
      open.set_modalityname(name);
      ASSERT_TRUE(orvane_error::IsSuccess(session_->OpenModality(open, "reliable"))) << name;
    }
    auto manager = session_->ModalityManager();
    ASSERT_TRUE(qox_test::WaitUntil(
        [&] {
          for (const auto& name : names)
            if (!manager->CheckOpen(name, -1).first) return false;
          return true;
        },
        kWait));
  }

  qox_test::ScopedHome home_;
  // Initialised from home_, so it must stay declared after it.
  const std::filesystem::path expect_ = home_.path() / "vision-expect.json";
  qox_test::CloudServer cloud_;
  qox_test::ChildProcess robot_;
  std::shared_ptr<orvane_transport::WSInfo> info_;
  qox::sdk::LoginProto login_;
  std::shared_ptr<orvane::RobotRemote> session_;
};

TEST_F(SimRemoteRobotTest, StreamsDecodedTestPatternToneAndJoints) {
  Open({"vision", "audition", "proprioception"});

  // Vision: coded on the robot, decoded by the session into I420 frames whose
  // corner blocks carry the colours the robot announced.
  json expect;
  // The simulator was given this path through --expect. The file holds the frame size, the pixels
  // to sample and the tolerance for them.
  std::ifstream(expect_) >> expect;
  ASSERT_TRUE(expect.is_object());
  const int w = expect["width"], h = expect["height"], tolerance = expect["tolerance"];
  qox::data::ImageSamples frame;
  ASSERT_TRUE(qox_test::WaitUntil(
      [&] {
        // A poll may find no sample, so the pointer is tested before the parse. Each parse
        // replaces the contents of frame, which leaves the accepted frame in it when the wait
        // ends. An I420 frame has 3/2 bytes per pixel, so 320x240 would be 115200 bytes.
        auto [sample, err] = session_->GetModality("vision", 1);
        return sample && frame.ParseFromString(sample->data()) && frame.samples_size() == 1 &&
               frame.samples(0).framenumber() >= 2 &&
               frame.samples(0).data().size() == static_cast<size_t>(w * h * 3 / 2);
      },
      kWait));
  // Only a session's first frame travels raw; the second makes the decoder.
  EXPECT_GE(frame.samples(0).framenumber(), 2u);
  // Lossy coding and the colour conversion both shift values a little, hence a tolerance and not
  // equality.
  for (const auto& pixel : expect["pixels"]) {
    const auto rgb = Rgb(frame.samples(0).data(), w, h, pixel["x"], pixel["y"]);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(rgb[c], pixel["rgb"][c].get<int>(), tolerance) << "pixel " << pixel.dump() << " channel " << c;
  }

  // Audition: 16-bit mono at 16 kHz, the tone far above any other frequency.
  std::vector<int16_t> pcm;
  // Samples pile up in pcm over many polls until there are 8000 of them.
  ASSERT_TRUE(qox_test::WaitUntil(
      [&] {
        auto [sample, err] = session_->GetModality("audition", 1);
        qox::data::AudioSamples sounds;
        if (sample && sample->data_type() == DataMessage::AUDIO && sounds.ParseFromString(sample->data()) &&
            sounds.samples_size() > 0) {
          // The lambda returns a bool, so ASSERT macros, which return void, would not compile in
          // it.
          EXPECT_EQ(sounds.samples(0).samplerate(), static_cast<uint64_t>(kSampleRate));
          EXPECT_EQ(sounds.samples(0).channels(), 1u);
          const std::string& bytes = sounds.samples(0).data();
          // Samples are little-endian: bytes 34 12 make 0x1234. Going through uint8_t stops a low
          // byte of 0x80 or more from being sign-extended over the high byte. A trailing odd byte
          // is ignored.
          for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            pcm.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) |
                                               (static_cast<uint8_t>(bytes[i + 1]) << 8)));
        }
        return pcm.size() >= kToneSamples;
      },
      kWait));
  // Checked against the octaves, 880 Hz here and 220 Hz below. A factor of 100 in power is 20 dB,
  // and a ratio does not depend on loudness or block length.
  EXPECT_GT(Power(pcm, kToneHz), 100 * Power(pcm, 2 * kToneHz));
  EXPECT_GT(Power(pcm, kToneHz), 100 * Power(pcm, kToneHz / 2.0));

  // Proprioception: the three joints.
  qox::data::ProprioceptionSample joints;
  ASSERT_TRUE(qox_test::WaitUntil(
      [&] {
        auto [sample, err] = session_->GetModality("proprioception", 1);
        return sample && sample->data_type() == DataMessage::PROPRIOCEPTION && joints.ParseFromString(sample->data());
      },
      kWait));
  // Must be an ASSERT, since the next line indexes the third joint.
  ASSERT_EQ(joints.rawjoints_size(), 3);
  EXPECT_EQ(joints.rawjoints(2).name(), "joint-2");
}

TEST_F(SimRemoteRobotTest, RecordsTextAndHearsVoice) {
  Open({"speech", "voice"});
  qox::data::StringSample text;
  text.set_data("hello remote robot");
  DataMessage speech;
  speech.set_data_type(DataMessage::STRING);
  speech.set_data(text.SerializeAsString());
  ASSERT_TRUE(orvane_error::IsSuccess(session_->SetModality("speech", speech, orvane_perf::GetTimestamp(), false)));
  // The simulator is a separate process, so its printed lines are the evidence that the text
  // arrived.
  EXPECT_TRUE(robot_.WaitForLine("received on \"speech\" #1: STRING \"hello remote robot\""));

  // A second of a 660 Hz tone on "voice", in 40 ms chunks as a microphone sends it.
  constexpr int kVoiceHz = 660, kChunk = kSampleRate / 25;
  // 25 chunks of 640 samples make the 16000 samples of one second.
  for (int c = 0; c < 25; ++c) {
    std::string bytes(kChunk * 2, '\0');
    for (int i = 0; i < kChunk; ++i) {
      // The phase counts from the start of the whole tone, not of the chunk. A chunk holds 660 *
      // 0.04 = 26.4 cycles, so restarting at zero would put a jump at every chunk border and smear
      // the spectrum.
      const auto s = static_cast<int16_t>(
          std::lround(8000 * std::sin(2 * std::numbers::pi * kVoiceHz * (c * kChunk + i) / kSampleRate)));
      // Low byte first, the order in which the audition test reads samples: -2 is 0xFFFE and goes
      // out as FE FF.
      bytes[2 * i] = static_cast<char>(s & 0xff);
      bytes[2 * i + 1] = static_cast<char>((s >> 8) & 0xff);
    }
    qox::data::AudioSamples sounds;
    auto* sound = sounds.add_samples();
    sound->set_data(bytes);
    sound->set_channels(1);
    sound->set_samplerate(kSampleRate);
    DataMessage voice;
    voice.set_data_type(DataMessage::AUDIO);
    voice.set_data(sounds.SerializeAsString());
    ASSERT_TRUE(orvane_error::IsSuccess(session_->SetModality("voice", voice, orvane_perf::GetTimestamp(), false)));
  }
  const auto heard = robot_.WaitForLine("heard on \"voice\"");
  ASSERT_TRUE(heard);
  EXPECT_NE(heard->find("strongest 660 Hz"), std::string::npos) << *heard;
}

}  // namespace
