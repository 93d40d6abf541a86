// Devices with real sound: a private PulseAudio daemon plays into a null sink
// and records its monitor (tests/fixtures/sound/pulse_fixture.h).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audiobind/audiobind.h"
#include "fixtures/sound/pulse_test.h"

namespace audiobind {
namespace {

using namespace std::chrono_literals;
using qox_test::EstimateFrequency;
using qox_test::MakeTone;
using qox_test::Rms;
using qox_test::WaitFor;

constexpr double kToneHz = 440;
// Resampling between the device rates and the sink's 48 kHz moves the tone
// by a fraction of a hertz; the estimate itself is good to about one hertz.
constexpr double kToneToleranceHz = 5;
// Generous limit for the sound server to start delivering audio.
constexpr auto kSoundTimeout = 10s;

// Collects a context's log messages.
struct LogSink {
  std::mutex mtx;
  std::vector<std::string> lines;
  LogProc Proc() {
    return [this](std::string_view m) {
      std::lock_guard lock(mtx);
      lines.emplace_back(m);
    };
  }
  size_t Count() {
    std::lock_guard lock(mtx);
    return lines.size();
  }
};

// Records the 16-bit interleaved samples a capture device delivers.
struct Recorder {
  std::mutex mtx;
  std::vector<int16_t> samples;
  std::atomic<int> calls{0};

  RecvProc Proc() {
    return [this](uint32_t, std::span<const uint8_t> bytes) {
      std::lock_guard lock(mtx);
      const auto* p = reinterpret_cast<const int16_t*>(bytes.data());
      samples.insert(samples.end(), p, p + bytes.size() / 2);
      ++calls;
    };
  }
  size_t Size() {
    std::lock_guard lock(mtx);
    return samples.size();
  }
  std::vector<int16_t> Take() {
    std::lock_guard lock(mtx);
    return std::exchange(samples, {});
  }
};

// Plays a continuous tone from a playback device's send procedure.
struct TonePlayer {
  uint32_t rate, channels;
  size_t frame = 0;  // worker thread only

  SendProc Proc() {
    return [this](uint32_t frames, std::span<uint8_t> out) {
      auto tone = MakeTone(kToneHz, rate, channels, frames, 0.5, frame);
      frame += frames;
      std::memcpy(out.data(), tone.data(), std::min(out.size(), tone.size() * 2));
      return frames;
    };
  }
};

DeviceConfig S16Config(uint32_t rate, uint32_t channels) {
  DeviceConfig c;
  c.Format = kFormatS16;
  c.SampleRate = rate;
  c.Channels = channels;
  c.BufferSizeInMilliseconds = 40;
  return c;
}

class AudioDeviceTest : public qox_test::PulseAudioTest {};

TEST_F(AudioDeviceTest, ListsTheSinkAndItsMonitor) {
  struct Case {
    Backend backend;
    std::string capture, playback;
  };
  for (const Case& c : {Case{Backend::pulse, "Monitor of Null Output", "Null Output"},
                        Case{Backend::alsa, "default", "default"}}) {
    SCOPED_TRACE(static_cast<int>(c.backend));
    auto [ctx, err] = InitContext({c.backend}, ContextConfig{}, nullptr);
    ASSERT_EQ(err, nullptr);
    EXPECT_EQ(ctx.GetBackend(), c.backend);
    for (auto [type, name] : {std::pair{DeviceType::Capture, c.capture}, std::pair{DeviceType::Playback, c.playback}}) {
      auto [devices, listErr] = ctx.Devices(type);
      ASSERT_EQ(listErr, nullptr);
      bool found = false;
      for (const DeviceInfo& d : devices) {
        EXPECT_EQ(d.mID, DeviceID::FromName(d.NameText()));
        EXPECT_GE(d.mMaxChannels, 1u);
        if (d.NameText() == name) found = true;
      }
      EXPECT_TRUE(found) << name;
    }
    EXPECT_EQ(ctx.Uninit(), nullptr);
    EXPECT_EQ(ctx.Devices(DeviceType::Capture).second, errorFromResult(kInvalidOperation));
  }
}

TEST_F(AudioDeviceTest, EmptyBackendListPicksAnAvailableBackend) {
  auto [ctx, err] = InitContext({}, ContextConfig{}, nullptr);
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(ctx.GetBackend(), Backend::pulse);
  // An unusable back end earlier in the list is passed over.
  auto [alsa, alsaErr] = InitContext({Backend::wasapi, Backend::alsa}, ContextConfig{}, nullptr);
  ASSERT_EQ(alsaErr, nullptr);
  EXPECT_EQ(alsa.GetBackend(), Backend::alsa);
}

// A tone played through a playback device comes back through a capture device
// of the monitor, for both back ends and for rates other than the sink's.
TEST_F(AudioDeviceTest, ToneComesBackThroughTheMonitor) {
  struct Case {
    Backend backend;
    uint32_t playRate, playChannels, recordRate, recordChannels;
  };
  for (const Case& c : {Case{Backend::alsa, 48000, 2, 16000, 1}, Case{Backend::pulse, 16000, 1, 48000, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.backend));
    LogSink log;
    auto [ctx, err] = InitContext({c.backend}, ContextConfig{}, log.Proc());
    ASSERT_EQ(err, nullptr);

    Recorder recorder;
    auto [capture, capErr] = InitDevice(ctx, DeviceType::Capture, nullptr, S16Config(c.recordRate, c.recordChannels),
                                        {.Recv = recorder.Proc()});
    ASSERT_EQ(capErr, nullptr) << log.lines.size();
    TonePlayer tone{c.playRate, c.playChannels};
    auto [playback, playErr] = InitDevice(ctx, DeviceType::Playback, nullptr,
                                          S16Config(c.playRate, c.playChannels), {.Send = tone.Proc()});
    ASSERT_EQ(playErr, nullptr);
    ASSERT_EQ(playback->Start(), nullptr);
    ASSERT_EQ(capture->Start(), nullptr);

    // A quarter of a second of loud recording holds 110 periods of the tone.
    const size_t wanted = c.recordRate / 4 * c.recordChannels;
    std::vector<int16_t> loud;
    ASSERT_TRUE(WaitFor(
        [&] {
          for (int16_t s : recorder.Take()) {
            if (!loud.empty() || std::abs(s) > 4000) loud.push_back(s);
          }
          return loud.size() >= wanted;
        },
        kSoundTimeout))
        << "recorded " << loud.size() << " loud samples";
    capture->Uninit();
    playback->Uninit();
    EXPECT_NEAR(EstimateFrequency(loud, c.recordChannels, c.recordRate), kToneHz, kToneToleranceHz);
    EXPECT_GT(Rms(loud, c.recordChannels), 0.1);
  }
}

TEST_F(AudioDeviceTest, DeviceChosenByIdText) {
  auto [ctx, err] = InitContext({Backend::pulse}, ContextConfig{}, nullptr);
  ASSERT_EQ(err, nullptr);
  auto [devices, listErr] = ctx.Devices(DeviceType::Capture);
  ASSERT_EQ(listErr, nullptr);
  ASSERT_FALSE(devices.empty());
  Recorder recorder;
  auto [device, openErr] =
      InitDevice(ctx, DeviceType::Capture, &devices[0].mID, S16Config(16000, 1), {.Recv = recorder.Proc()});
  ASSERT_EQ(openErr, nullptr);
  ASSERT_EQ(device->Start(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return recorder.calls > 0; }, kSoundTimeout));

  const DeviceID unknown = DeviceID::FromName("no such device");
  auto [none, noneErr] = InitDevice(ctx, DeviceType::Capture, &unknown, S16Config(16000, 1), {});
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(noneErr, errorFromResult(kNoDevice));
  // The context stays usable after a failed open.
  EXPECT_EQ(ctx.Devices(DeviceType::Playback).second, nullptr);
}

// Absent procedures are simply not called: a playback device without a send
// procedure is fed 0 frames (silence), a capture device without a receive
// procedure drops its input.
TEST_F(AudioDeviceTest, AbsentProceduresDoNothing) {
  auto [ctx, err] = InitContext({Backend::pulse}, ContextConfig{}, nullptr);
  ASSERT_EQ(err, nullptr);
  std::atomic<int> stops{0};
  auto [playback, playErr] =
      InitDevice(ctx, DeviceType::Playback, nullptr, S16Config(48000, 2), {.Stop = [&] { ++stops; }});
  ASSERT_EQ(playErr, nullptr);
  std::vector<uint8_t> buffer(64 * 4, 0xAA);
  EXPECT_EQ(SendCallback(playback->Key(), 64, buffer.data()), 0u);
  RecvCallback(playback->Key(), 64, buffer.data());
  ASSERT_EQ(playback->Start(), nullptr);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(playback->Stop(), nullptr);
  EXPECT_EQ(stops, 1);
}

// Start and stop repeatedly: the stop procedure runs once per run, states are
// checked, and nothing is called once Uninit has returned.
TEST_F(AudioDeviceTest, StartStopRepeatedlyWithoutStrayCallbacks) {
  auto [ctx, err] = InitContext({Backend::alsa}, ContextConfig{}, nullptr);
  ASSERT_EQ(err, nullptr);
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> recvCalls{0}, sendCalls{0}, stops{0};
    auto [capture, capErr] = InitDevice(ctx, DeviceType::Capture, nullptr, S16Config(16000, 1),
                                        {.Recv = [&](uint32_t, std::span<const uint8_t>) { ++recvCalls; },
                                         .Stop = [&] { ++stops; }});
    ASSERT_EQ(capErr, nullptr);
    auto [playback, playErr] = InitDevice(ctx, DeviceType::Playback, nullptr, S16Config(48000, 2),
                                          {.Send =
                                               [&](uint32_t frames, std::span<uint8_t>) {
                                                 ++sendCalls;
                                                 return frames;
                                               },
                                           .Stop = [&] { ++stops; }});
    ASSERT_EQ(playErr, nullptr);

    EXPECT_EQ(capture->Stop(), errorFromResult(kDeviceAlreadyStopped));
    ASSERT_EQ(capture->Start(), nullptr);
    ASSERT_EQ(playback->Start(), nullptr);
    EXPECT_EQ(capture->Start(), errorFromResult(kDeviceAlreadyStarted));
    ASSERT_TRUE(WaitFor([&] { return recvCalls > 0 && sendCalls > 0; }, kSoundTimeout));
    EXPECT_EQ(capture->Stop(), nullptr);
    EXPECT_FALSE(capture->IsStarted());
    EXPECT_EQ(stops, 1);
    ASSERT_EQ(capture->Start(), nullptr);  // again after a stop
    const int recvBefore = recvCalls;
    ASSERT_TRUE(WaitFor([&] { return recvCalls > recvBefore; }, kSoundTimeout));

    capture->Uninit();  // running: stops first
    playback->Uninit();
    EXPECT_EQ(stops, 3);
    const int recvAfter = recvCalls, sendAfter = sendCalls;
    std::this_thread::sleep_for(100ms);  // several device periods
    EXPECT_EQ(recvCalls, recvAfter);
    EXPECT_EQ(sendCalls, sendAfter);
    EXPECT_EQ(capture->Start(), errorFromResult(kDeviceNotInitialised));
    capture->Uninit();  // twice is harmless
  }
}

// Procedures run without any registry lock held: one may close another device
// (which updates the registry) from inside a callback.
TEST_F(AudioDeviceTest, ProcedureMayCallIntoTheBinding) {
  auto [ctx, err] = InitContext({Backend::pulse}, ContextConfig{}, nullptr);
  ASSERT_EQ(err, nullptr);
  std::unique_ptr<Device> other;
  {
    auto [device, openErr] = InitDevice(ctx, DeviceType::Playback, nullptr, S16Config(48000, 2), {});
    ASSERT_EQ(openErr, nullptr);
    other = std::move(device);
  }
  ASSERT_EQ(other->Start(), nullptr);
  std::atomic<bool> done{false};
  auto& context = ctx;  // the callback cannot capture a structured binding (clang 14)
  auto [capture, capErr] = InitDevice(ctx, DeviceType::Capture, nullptr, S16Config(16000, 1),
                                      {.Recv = [&](uint32_t, std::span<const uint8_t>) {
                                        if (done) return;
                                        other->Uninit();
                                        auto listed = context.Devices(DeviceType::Capture);
                                        EXPECT_EQ(listed.second, nullptr);
                                        done = true;
                                      }});
  ASSERT_EQ(capErr, nullptr);
  ASSERT_EQ(capture->Start(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, kSoundTimeout));
  capture->Uninit();
}

// The sound server dies under running devices: RtAudio keeps failing on the
// worker, the binding stops the device, logs the back end's messages and calls
// the stop procedure.
TEST(AudioDeviceFailure, ServerLossStopsTheDevice) {
  for (Backend backend : {Backend::alsa, Backend::pulse}) {
    for (DeviceType type : {DeviceType::Playback, DeviceType::Capture}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(backend)) + "/" + std::to_string(static_cast<int>(type)));
      qox_test::PulseAudioServer server;
      std::string why;
      if (!server.Start(&why)) GTEST_SKIP() << "no PulseAudio daemon for real sound: " << why;
      LogSink log;
      auto [ctx, err] = InitContext({backend}, ContextConfig{}, log.Proc());
      ASSERT_EQ(err, nullptr);
      std::atomic<int> calls{0}, stops{0};
      DeviceCallbacks callbacks{.Recv = [&](uint32_t, std::span<const uint8_t>) { ++calls; },
                                .Send =
                                    [&](uint32_t frames, std::span<uint8_t>) {
                                      ++calls;
                                      return frames;
                                    },
                                .Stop = [&] { ++stops; }};
      auto [device, openErr] = InitDevice(ctx, type, nullptr, S16Config(48000, 2), callbacks);
      ASSERT_EQ(openErr, nullptr);
      ASSERT_EQ(device->Start(), nullptr);
      ASSERT_TRUE(WaitFor([&] { return calls > 0; }, kSoundTimeout));

      server.Kill();
      EXPECT_TRUE(WaitFor([&] { return stops > 0; }, kSoundTimeout));
      EXPECT_FALSE(device->IsStarted());
      EXPECT_GT(log.Count(), 0u);
      const int callsAfter = calls;
      std::this_thread::sleep_for(50ms);
      EXPECT_LE(calls, callsAfter + 1) << "the worker no longer spins";
      device->Uninit();
      EXPECT_EQ(stops, 1);
    }
  }
}

}  // namespace
}  // namespace audiobind
