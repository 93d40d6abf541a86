/*
 * Checks how back-end names, buffer sizes and the transmit rate are derived, first through the
 * free functions and then through a whole manager. Log output is part of what is tested, so the
 * tests capture standard error around the calls and search the text. No test opens a device:
 * managers are either only constructed or given parameters they refuse.
 */
#include "orvane_audio/audio_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_audio/audio_devices.h"
#include "orvane_audio/audio_manager.h"

namespace orvane_audio {
namespace {

using audiobind::Backend;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr char kRateWarning[] =
    "Transmit rate must always be set to 25 for optimal operation across all platforms. Overriding requested "
    "transmit rate";

// Pins the numeric value of each back end as well as its name, so renumbering the binding's enum
// fails here.
TEST(AudioBackends, NameTable) {
  const std::vector<std::pair<std::string, uint32_t>> table = {
      {"alsa", 4},   {"wasapi", 1}, {"dsound", 2}, {"winmm", 3},   {"pulse", 5},   {"jack", 6},  {"coreaudio", 7},
      {"sndio", 8},  {"audio4", 9}, {"oss", 10},   {"opensl", 11}, {"openal", 12}, {"sdl", 13},
  };
  for (const auto& [name, number] : table) {
    const auto got = GetBackends(std::vector<std::string>{name});
    // ASSERT, not EXPECT: got[0] below would be out of range if the name were unknown.
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(static_cast<uint32_t>(got[0]), number) << name;
  }
}

TEST(AudioBackends, UnknownNamesAreLoggedAndSkipped) {
  CaptureStderr();
  // "ALSA" differs from a known name only in case, which shows that matching is exact, and "pulse"
  // comes twice to show that duplicates are kept.
  const auto got = GetBackends(std::vector<std::string>{"pulse", "ALSA", "coreaudio", "pulse", "directx"});
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<Backend>{Backend::pulse, Backend::coreaudio, Backend::pulse})) << "order and duplicates";
  EXPECT_NE(log.find("Backend ALSA unrecognised"), std::string::npos) << log;
  EXPECT_NE(log.find("Backend directx unrecognised"), std::string::npos) << log;
  EXPECT_TRUE(GetBackends(std::vector<std::string>{"nope"}).empty());
  EXPECT_TRUE(GetBackends(std::vector<std::string>{}).empty());
}

TEST(AudioBufferSize, FramesAndMilliseconds) {
  struct Case {
    uint32_t rate, channels, frames;
  };
  // The expected size is rate x channels x 2 / 25, so 48000 x 2 x 2 / 25 = 7680. For 10 Hz mono it
  // is 20 / 25, which integer division makes 0.
  const Case cases[] = {
      {16000, 1, 1280}, {48000, 2, 7680}, {44100, 1, 3528}, {8000, 1, 640},
      {10, 1, 0},                // under one byte per chunk: refused when a device opens
      {0x80000000u, 2, 0},       // the product wraps in 32 bits, as everywhere else
  };
  for (const Case& c : cases) {
    qox::structs::AudioParams p;
    p.set_samplerate(c.rate);
    p.set_channels(c.channels);
    // Already the required rate, so these cases do not log the override warning.
    p.set_transmitrate(25);
    EXPECT_EQ(GetBufferSizeFrames(p), c.frames) << c.rate << "x" << c.channels;
    EXPECT_EQ(GetBufferSizeMs(p), 40u);
  }
}

TEST(AudioBufferSize, TransmitRateIsAlways25) {
  // One rate above 25, the value 0, and 25 itself, which is the only one that must stay quiet.
  for (uint32_t requested : {30u, 0u, 25u}) {
    for (bool frames : {true, false}) {
      qox::structs::AudioParams p;
      p.set_samplerate(16000);
      p.set_channels(1);
      p.set_transmitrate(requested);
      CaptureStderr();
      // The result is not used: this test looks only at the record and the log.
      frames ? GetBufferSizeFrames(p) : GetBufferSizeMs(p);
      const std::string log = GetCapturedStderr();
      EXPECT_EQ(p.transmitrate(), 25u);
      // Compares two truth values, so it fails both when the warning is missing and when it
      // appears for a request of 25.
      EXPECT_EQ(log.find(kRateWarning) != std::string::npos, requested != 25) << requested << ": " << log;
    }
  }
}

TEST(AudioParamsText, Format) {
  AudioParams p;
  p.mChannels = 2;
  p.mSampleRate = 48000;
  p.mBufferSize = 7680;
  EXPECT_EQ(p.String(), "Audio with 2 channels @ 48000 sample rate and 7680 buffersize");
}

TEST(AudioDeviceConfig, BufferSizeByMode) {
  AudioParams p;
  p.mSampleRate = 16000;
  p.mChannels = 1;
  p.mSizeInFrames = true;
  p.mBufferSize = 1280;
  // Only the field of the chosen mode may be filled; the other has to stay 0, in both directions.
  auto frames = MakeDeviceConfig(p);
  EXPECT_EQ(frames.Format, audiobind::kFormatS16);
  EXPECT_EQ(frames.BufferSizeInFrames, 1280u) << "the byte count, used as a frame count";
  EXPECT_EQ(frames.BufferSizeInMilliseconds, 0u);
  p.mSampleRate = 48000;
  p.mChannels = 2;
  p.mBufferSize = 7680;
  EXPECT_EQ(MakeDeviceConfig(p).BufferSizeInFrames, 7680u);
  p.mSizeInFrames = false;
  p.mBufferSize = 40;
  auto ms = MakeDeviceConfig(p);
  EXPECT_EQ(ms.BufferSizeInMilliseconds, 40u);
  EXPECT_EQ(ms.BufferSizeInFrames, 0u);
}

// Making a manager derives its parameters; it opens no device.
TEST(AudioManagerParams, DerivedFromTheRecord) {
  struct Case {
    std::vector<std::string> names;
    std::vector<Backend> want;
    const char* logged;
  };
  // The first case shows that "passthrough" hides the names after it. The last shows that a list
  // of unknown names ends up empty and does not fall back to alsa, unlike a list with no names.
  const Case cases[] = {
      {{"passthrough", "pulse"}, {Backend::alsa}, nullptr},
      {{}, {Backend::alsa}, nullptr},
      {{"pulse", "bogus"}, {Backend::pulse}, "Backend bogus unrecognised"},
      {{"bogus"}, {}, "Backend bogus unrecognised"},
  };
  for (const Case& c : cases) {
    qox::structs::AudioParams record;
    for (const auto& n : c.names) record.add_backends(n);
    record.set_samplerate(16000);
    record.set_channels(1);
    record.set_sizeinframes(true);
    // Deliberately not 25, so the check on the record below proves that the manager wrote to the
    // caller's object and not to a copy.
    record.set_transmitrate(30);
    record.set_deviceid("64656661756c74");
    CaptureStderr();
    // A null callback is enough here, since capture is never started and OnAudioReceived returns
    // early without one.
    auto manager = NewAudioManager("robot", record, nullptr);
    const std::string log = GetCapturedStderr();
    const AudioParams p = manager->Parameters();
    EXPECT_EQ(p.mBackends, c.want);
    EXPECT_EQ(p.mBufferSize, 1280u);
    EXPECT_EQ(p.mDeviceID, "64656661756c74");
    EXPECT_EQ(record.transmitrate(), 25u) << "the caller's record";
    EXPECT_NE(log.find("Audio with 1 channels @ 16000 sample rate and 1280 buffersize"), std::string::npos) << log;
    EXPECT_NE(log.find("SampleRate: 16000"), std::string::npos) << "the record's own text: " << log;
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    EXPECT_FALSE(manager->CaptureStarted());
    EXPECT_FALSE(manager->PlaybackStarted());
  }
}

// Parameters that give 0-byte chunks would make the cutting loop endless.
TEST(AudioManagerParams, ZeroChunkSizeIsRefused) {
  qox::structs::AudioParams record;
  // 10 x 1 x 2 / 25 rounds down to 0, which gives both the chunk size and, in frames mode, the
  // playback buffer size.
  record.set_samplerate(10);
  record.set_channels(1);
  record.set_sizeinframes(true);
  int chunks = 0;
  auto manager = NewAudioManager("robot", record, [&](orvane_msgs::SampleMessage&, int64_t) { ++chunks; });
  // Starts after construction, so the captured text holds only what the two start calls log.
  CaptureStderr();
  manager->StartCapture();
  manager->StartPlayback();
  const std::string log = GetCapturedStderr();
  EXPECT_FALSE(manager->CaptureStarted());
  EXPECT_FALSE(manager->PlaybackStarted());
  EXPECT_NE(log.find("Failed to internally open voice modality: mini_al: invalid device config"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed to internally open audition modality: mini_al: invalid device config"),
            std::string::npos)
      << log;
  const std::vector<uint8_t> bytes(100, 1);
  // Calls the worker's procedure directly, as if a device had delivered sound, to show that it
  // returns before cutting even though a callback is set.
  manager->OnAudioReceived(100, bytes);
  EXPECT_EQ(chunks, 0);
}

}  // namespace
}  // namespace orvane_audio
