// The simulator's remote robot: reached through the simulator's cloud and
// WebRTC (remote_robot.h does the signalling and the session).
//
//   qox_sim_remote_robot [--robot-id ID] [--period-ms 40] [--tone-hz 440]
//                        [--expect FILE]
//
// HOME must hold the simulator's settings (cloud, TLS files, ICE on
// 127.0.0.1). Every period it sends, on each open output modality:
// - "vision": one 320 × 240 frame of a test pattern, video coded (the first
//   frame of a session travels raw): four fixed corner blocks (white, black,
//   green, magenta; R = B in each, so a view's channel order cannot change
//   them) around diagonal stripes that drift and a bar that moves down;
// - "audition": one period of a sine tone, 16-bit mono at 16000 Hz;
// - "proprioception": three revolute joints.
// It logs what arrives: every text sample with its text, one line per 25
// other samples, and for "voice" once a second the strongest frequency heard
// ("heard on \"voice\": ...").
//
// --expect FILE: writes the corner blocks' centres and colours as JSON
// {"width", "height", "tolerance", "pixels": [{"x", "y", "rgb": [r, g, b]}]},
// for a check of what a viewer shows. Prints "READY <robot id>" once the cloud
// has registered it; ends on SIGINT or SIGTERM, or when the cloud goes away.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qox_data.pb.h"
#include "qox_data_audio.pb.h"
#include "qox_data_motor.pb.h"
#include "qox_data_vision.pb.h"
#include "remote_robot.h"

namespace {

using qox::structs::DataMessage;

constexpr int kFrameWidth = 320;
constexpr int kFrameHeight = 240;
// Corner blocks: whole 16-pixel macroblocks, so coding keeps their centres flat.
constexpr int kBlock = 48;
// Lossy coding moves a flat block's colour by a few steps; far less than this.
constexpr int kColourTolerance = 48;
constexpr int kSampleRate = 16000;
constexpr double kToneAmplitude = 0.3 * 32767;
// Frequencies searched for the strongest one in what arrives on "voice".
constexpr int kSearchLowHz = 100;
constexpr int kSearchHighHz = 2000;
constexpr int kSearchStepHz = 10;
// Text samples are all logged; other samples once per this many.
constexpr uint64_t kLogEvery = 25;
// How often the signal watcher looks at the stop flag.
constexpr std::chrono::milliseconds kSignalPoll{200};

struct Yuv {
  uint8_t y, u, v;
  int r, g, b;  // what it shows as (BT.601, limited range)
};
// White, black, green, magenta: top left, top right, bottom left, bottom right.
constexpr Yuv kCorners[4] = {
    {235, 128, 128, 255, 255, 255},
    {16, 128, 128, 0, 0, 0},
    {145, 54, 34, 0, 255, 0},
    {106, 202, 222, 255, 0, 255},
};

void Say(const std::string& line) {
  std::printf("sim remote robot: %s\n", line.c_str());
  std::fflush(stdout);
}

// Which corner block (0-3) a pixel lies in, or -1.
int Corner(int x, int y) {
  const bool left = x < kBlock, right = x >= kFrameWidth - kBlock;
  const bool top = y < kBlock, bottom = y >= kFrameHeight - kBlock;
  if (top && left) return 0;
  if (top && right) return 1;
  if (bottom && left) return 2;
  if (bottom && right) return 3;
  return -1;
}

std::string TestPattern(uint64_t frame) {
  const int w = kFrameWidth, h = kFrameHeight;
  std::string data(static_cast<size_t>(w * h * 3 / 2), '\0');
  auto* y = reinterpret_cast<uint8_t*>(data.data());
  uint8_t* u = y + w * h;
  uint8_t* v = u + w * h / 4;
  const int shift = static_cast<int>(frame * 4);
  const int bar = static_cast<int>((frame * 4) % h);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const int c = Corner(i, j);
      if (c >= 0) y[j * w + i] = kCorners[c].y;
      else if (j >= bar && j < bar + 16) y[j * w + i] = 200;
      else y[j * w + i] = static_cast<uint8_t>(60 + ((i + j + shift) % 64) * 2);
    }
  }
  for (int j = 0; j < h / 2; ++j) {
    for (int i = 0; i < w / 2; ++i) {
      const int c = Corner(2 * i, 2 * j);
      u[j * (w / 2) + i] = c >= 0 ? kCorners[c].u : static_cast<uint8_t>(96 + (i * 64) / (w / 2));
      v[j * (w / 2) + i] = c >= 0 ? kCorners[c].v : static_cast<uint8_t>(96 + (j * 64) / (h / 2));
    }
  }
  return data;
}

bool WriteExpectation(const std::string& path) {
  nlohmann::json pixels = nlohmann::json::array();
  const int cx[4] = {kBlock / 2, kFrameWidth - kBlock / 2, kBlock / 2, kFrameWidth - kBlock / 2};
  const int cy[4] = {kBlock / 2, kBlock / 2, kFrameHeight - kBlock / 2, kFrameHeight - kBlock / 2};
  for (int c = 0; c < 4; ++c)
    pixels.push_back({{"x", cx[c]}, {"y", cy[c]}, {"rgb", {kCorners[c].r, kCorners[c].g, kCorners[c].b}}});
  std::ofstream out(path);
  out << nlohmann::json{{"width", kFrameWidth}, {"height", kFrameHeight}, {"tolerance", kColourTolerance},
                        {"pixels", pixels}}
             .dump()
      << "\n";
  return static_cast<bool>(out);
}

// The strongest of the searched frequencies in a block of samples (Goertzel),
// with its share of the block's energy.
std::pair<int, double> StrongestFrequency(const std::vector<int16_t>& pcm) {
  double total = 0;
  for (int16_t s : pcm) total += static_cast<double>(s) * s;
  int best = 0;
  double bestPower = 0;
  const double n = static_cast<double>(pcm.size());
  for (int f = kSearchLowHz; f <= kSearchHighHz; f += kSearchStepHz) {
    const double coeff = 2 * std::cos(2 * std::numbers::pi * f / kSampleRate);
    double s1 = 0, s2 = 0;
    for (int16_t x : pcm) {
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (power > bestPower) {
      bestPower = power;
      best = f;
    }
  }
  // A pure tone's bin holds about n/2 times the block's energy.
  const double share = total > 0 ? bestPower / (total * n / 2) : 0;
  return {best, share};
}

class SimRemoteRobot : public qox_sim::RemoteRobotBehaviour {
 public:
  SimRemoteRobot(int periodMs, int toneHz) : mSamplesPerPeriod(kSampleRate * periodMs / 1000), mToneHz(toneHz) {}

  bool MakeSample(const std::string& label, uint64_t index, DataMessage& sample) override {
    if (label == "vision") {
      qox::data::ImageSamples images;
      auto* image = images.add_samples();
      image->set_source("sim-remote-camera");
      image->set_data(TestPattern(index));
      image->add_datashape(kFrameWidth);
      image->add_datashape(kFrameHeight);
      image->set_compression(qox::data::ImageSample::RAW);
      image->set_imagetype(qox::data::ImageSample::RGB);
      image->set_framenumber(index);
      sample.set_data_type(DataMessage::IMAGE);
      sample.set_data(images.SerializeAsString());
      if (index == 0) Say("streaming \"vision\" (coded video)");
      return true;
    }
    if (label == "audition") {
      std::string pcm(static_cast<size_t>(mSamplesPerPeriod) * 2, '\0');
      for (int i = 0; i < mSamplesPerPeriod; ++i) {
        const uint64_t t = index * static_cast<uint64_t>(mSamplesPerPeriod) + static_cast<uint64_t>(i);
        const double phase = 2 * std::numbers::pi * mToneHz * static_cast<double>(t % kSampleRate) / kSampleRate;
        const auto s = static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(phase)));
        pcm[2 * i] = static_cast<char>(s & 0xff);
        pcm[2 * i + 1] = static_cast<char>((s >> 8) & 0xff);
      }
      qox::data::AudioSamples sounds;
      auto* sound = sounds.add_samples();
      sound->set_data(std::move(pcm));
      sound->set_channels(1);
      sound->set_samplerate(kSampleRate);
      sound->set_numsamples(static_cast<uint64_t>(mSamplesPerPeriod));
      sound->set_compression(qox::data::AudioSample::RAW);
      sample.set_data_type(DataMessage::AUDIO);
      sample.set_data(sounds.SerializeAsString());
      if (index == 0) Say("streaming \"audition\" (" + std::to_string(mToneHz) + " Hz tone)");
      return true;
    }
    if (label == "proprioception") {
      qox::data::ProprioceptionSample joints;
      for (int j = 0; j < 3; ++j) {
        auto* joint = joints.add_rawjoints();
        joint->set_name("joint-" + std::to_string(j));
        joint->set_type(qox::data::Joint::REVOLUTE);
        joint->set_position(static_cast<float>(std::sin(0.1 * static_cast<double>(index) + j)));
      }
      sample.set_data_type(DataMessage::PROPRIOCEPTION);
      sample.set_data(joints.SerializeAsString());
      if (index == 0) Say("streaming \"proprioception\"");
      return true;
    }
    return false;
  }

  void Received(const std::string& label, const DataMessage& sample) override {
    std::lock_guard lock(mMutex);
    const uint64_t count = ++mCounts[label];
    std::string what = DataMessage::DataType_Name(sample.data_type());
    qox::data::StringSample text;
    if (sample.data_type() == DataMessage::STRING && text.ParseFromString(sample.data())) {
      Say("received on \"" + label + "\" #" + std::to_string(count) + ": " + what + " \"" + text.data() + "\"");
      return;
    }
    if (count % kLogEvery == 1) Say("received on \"" + label + "\" #" + std::to_string(count) + ": " + what);
    qox::data::AudioSamples sounds;
    if (label == "voice" && sample.data_type() == DataMessage::AUDIO && sounds.ParseFromString(sample.data()) &&
        sounds.samples_size() > 0)
      Listen(sounds.samples(0));
  }

  void OpenRequested(const std::string& name) override { Say("open \"" + name + "\" requested"); }
  void Signalled(uint32_t action) override {
    if (action == 9) Say("offer received");
    if (action == 14) Say("disconnect received");
  }

 private:
  // Under mMutex. Mono 16-bit sound at our rate; a second at a time.
  void Listen(const qox::data::AudioSample& sound) {
    if (sound.channels() != 1 || sound.samplerate() != kSampleRate) return;
    const std::string& bytes = sound.data();
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      mHeard.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    if (mHeard.size() < kSampleRate) return;
    const auto [hz, share] = StrongestFrequency(mHeard);
    char line[160];
    std::snprintf(line, sizeof line, "heard on \"voice\": strongest %d Hz, %.0f%% of the sound", hz, share * 100);
    Say(line);
    mHeard.clear();
  }

  const int mSamplesPerPeriod;
  const int mToneHz;
  std::mutex mMutex;  // guards the two below
  std::map<std::string, uint64_t> mCounts;
  std::vector<int16_t> mHeard;
};

}  // namespace

int main(int argc, char** argv) {
  qox_sim::RemoteRobotOptions options;
  options.robotId = "sim-remote-1";
  options.inputs = {"motor", "speech", "emotion", "voice", "control"};
  options.outputs = {"vision", "proprioception", "audition"};
  int periodMs = 40;
  int toneHz = 440;
  std::string expect;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--robot-id") options.robotId = value;
    else if (key == "--period-ms") periodMs = std::atoi(value.c_str());
    else if (key == "--tone-hz") toneHz = std::atoi(value.c_str());
    else if (key == "--expect") expect = value;
    else {
      std::fprintf(stderr, "usage: %s [--robot-id ID] [--period-ms N] [--tone-hz N] [--expect FILE]\n", argv[0]);
      return 2;
    }
  }
  if (periodMs < 10 || periodMs > 1000 || toneHz < kSearchLowHz || toneHz > kSearchHighHz) {
    std::fprintf(stderr, "period 10-1000 ms, tone %d-%d Hz\n", kSearchLowHz, kSearchHighHz);
    return 2;
  }
  options.period = std::chrono::milliseconds(periodMs);
  if (!expect.empty() && !WriteExpectation(expect)) {
    std::fprintf(stderr, "cannot write %s\n", expect.c_str());
    return 2;
  }

  // Before any thread exists: only the watcher takes the signals.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  SimRemoteRobot behaviour(periodMs, toneHz);
  qox_sim::RemoteRobot robot(options, behaviour);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    const timespec poll{0, static_cast<long>(std::chrono::nanoseconds(kSignalPoll).count())};
    while (!done) {
      if (sigtimedwait(&signals, nullptr, &poll) > 0) {
        robot.Stop();
        return;
      }
    }
  });
  const int status = robot.Run();
  done = true;
  watcher.join();
  Say("stopped");
  return status;
}
