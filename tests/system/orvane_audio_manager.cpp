// The audio manager with real sound: a private PulseAudio daemon, a tone
// played into its null sink by pacat, and the monitor recorded by parec
// (tests/fixtures/sound/pulse_fixture.h).

#include "orvane_audio/audio_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvane_perf/timestamp.h"
#include "fixtures/sound/pulse_test.h"

namespace orvane_audio {
namespace {

using namespace std::chrono_literals;
using qox_test::EstimateFrequency;
using qox_test::MakeTone;
using qox_test::Rms;
using qox_test::ToBytes;
using qox_test::ToSamples;
using qox_test::WaitFor;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr double kToneHz = 440;
constexpr double kToneToleranceHz = 5;
constexpr auto kSoundTimeout = 10s;
// Samples louder than this belong to the tone (it plays at half of full scale).
constexpr int kLoud = 4000;

// Builds the format the tests ask a manager for. The transmit rate of 25 per second sets the chunk
// length: 16000 Hz mono with 16-bit samples gives 16000 / 25 = 640 frames, or 1280 bytes, per
// chunk.
qox::structs::AudioParams Record(const char* backend, uint32_t rate, uint32_t channels, bool frames = true) {
  qox::structs::AudioParams p;
  p.add_backends(backend);
  p.set_samplerate(rate);
  p.set_channels(channels);
  p.set_sizeinframes(frames);
  p.set_transmitrate(25);
  return p;
}

// Copies of the chunks a manager hands to its capture callback.
struct Chunks {
  // The message parts are what the manager filled in, and wallClock is the separate second
  // argument of the callback.
  struct Chunk {
    qox::structs::DataMessage::DataType type;
    qox::data::AudioSamples samples;
    int64_t timestamp;
    int64_t wallClock;
  };
  // Guards the list, which the manager's callback fills while the test thread polls it.
  std::mutex mtx;
  std::vector<Chunk> list;

  // The callback keeps a pointer to this object, so a Chunks has to outlive the manager using it.
  // The tests declare it before the manager, which makes it the later of the two to be destroyed.
  CaptureCallback Callback() {
    return [this](orvane_msgs::SampleMessage& sample, int64_t wallClock) {
      Chunk c{sample.mDataType, {}, sample.mTimestamp, wallClock};
      // A deep copy, so the stored chunk does not depend on how long the manager keeps its
      // message. It is made before the lock is taken, to keep the locked part short.
      c.samples.CopyFrom(*sample.mData);
      std::lock_guard lock(mtx);
      list.push_back(std::move(c));
    };
  }
  size_t Size() {
    std::lock_guard lock(mtx);
    return list.size();
  }
  std::vector<Chunk> Take() {
    std::lock_guard lock(mtx);
    // Leaves the list empty, so each chunk is handed out once and a polling test has to add up the
    // results itself.
    return std::exchange(list, {});
  }
};

// The samples of the chunks from the first loud one on.
std::vector<int16_t> LoudPart(const std::vector<Chunks::Chunk>& chunks) {
  std::vector<int16_t> out;
  for (const auto& c : chunks) {
    for (int16_t s : ToSamples(std::vector<uint8_t>(c.samples.samples(0).data().begin(), c.samples.samples(0).data().end()))) {
      // Once one loud sample is in, everything after it is kept. The quiet samples around the
      // tone's zero crossings must stay, or the frequency estimate would be wrong.
      if (!out.empty() || std::abs(s) > kLoud) out.push_back(s);
    }
  }
  return out;
}

// Wraps samples as one received frame with only data, rate and channels set; the byte count,
// source and compression are left at their defaults.
qox::data::AudioSamples Sound(const std::vector<int16_t>& samples, uint32_t rate, uint32_t channels) {
  qox::data::AudioSamples list;
  auto* s = list.add_samples();
  const auto bytes = ToBytes(samples);
  s->set_data(std::string(bytes.begin(), bytes.end()));
  s->set_samplerate(rate);
  s->set_channels(channels);
  return list;
}

// From the first loud sample on.
std::vector<int16_t> FromLoud(const std::vector<int16_t>& recording) {
  // With no loud sample the search ends at the end of the recording and the result is empty.
  auto it = std::find_if(recording.begin(), recording.end(), [](int16_t s) { return std::abs(s) > kLoud; });
  return std::vector<int16_t>(it, recording.end());
}

// ------------------------------------------------------------ without sound

TEST(AudioCapture, CutsChunksAndKeepsTheRest) {
  auto record = Record("alsa", 16000, 1);
  Chunks chunks;
  auto manager = NewAudioManager("robot", record, chunks.Callback());
  // Static, so the clock lambda below can read it without a capture.
  static int64_t fixed = 0;
  fixed = 1'700'000'000'000'000'000;
  auto previous = orvane_perf::SetClockForTesting([] { return fixed; });

  // 3000 bytes are two chunks of 1280 with 440 left over, and 440 + 840 is exactly one more chunk.
  // The two fill patterns differ, so a wrong join between the deliveries would show.
  std::vector<uint8_t> first(3000), second(840);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7);
  // No device is started: the test plays the part of the device callback. 1500 mono frames of 16
  // bits are the 3000 bytes passed.
  manager->OnAudioReceived(1500, first);
  auto got = chunks.Take();
  ASSERT_EQ(got.size(), 2u) << "3000 bytes: two chunks of 1280, 440 kept";
  EXPECT_EQ(got[0].wallClock, got[1].wallClock) << "one delivery, one wall-clock time";
  for (size_t k = 0; k < got.size(); ++k) {
    const auto& c = got[k];
    EXPECT_EQ(c.type, qox::structs::DataMessage::AUDIO);
    // The message's timestamp comes from the replaced clock, so it can be compared exactly.
    EXPECT_EQ(c.timestamp, fixed);
    ASSERT_EQ(c.samples.samples_size(), 1);
    const auto& s = c.samples.samples(0);
    EXPECT_EQ(s.data(), std::string(first.begin() + 1280 * k, first.begin() + 1280 * (k + 1)));
    EXPECT_EQ(s.numsamples(), 1280u) << "the byte count";
    EXPECT_EQ(s.channels(), 1u);
    EXPECT_EQ(s.samplerate(), 16000u);
    EXPECT_EQ(s.compression(), qox::data::AudioSample::RAW);
    EXPECT_TRUE(s.source().empty());
    EXPECT_FALSE(s.has_transform());
  }
  manager->OnAudioReceived(420, second);
  got = chunks.Take();
  ASSERT_EQ(got.size(), 1u);
  // The expected chunk starts with the 440 bytes kept from the first delivery (from offset 2 *
  // 1280) and is completed by the whole second one.
  std::string want(first.begin() + 2560, first.end());
  want.append(second.begin(), second.end());
  EXPECT_EQ(got[0].samples.samples(0).data(), want);
  // Puts the earlier clock back, so that later tests in this process do not run on the fixed time.
  orvane_perf::SetClockForTesting(previous);
}

TEST(AudioCapture, NoCallbackNoWork) {
  auto record = Record("alsa", 16000, 1);
  auto manager = NewAudioManager("robot", record, nullptr);
  // 5000 bytes hold more than three chunks, so the point where a callback would be called is
  // reached. There is nothing to compare: the test passes if the call returns normally.
  std::vector<uint8_t> bytes(5000);
  manager->OnAudioReceived(2500, bytes);  // nothing to hand the chunks to
}

// ---------------------------------------------------------------- with sound

class AudioManagerTest : public qox_test::PulseAudioTest {};

// Capture cuts what the microphone hears into 40 ms chunks of the stated
// format, in both buffer modes.
TEST_F(AudioManagerTest, CaptureSendsTheToneInChunks) {
  struct Case {
    const char* backend;
    uint32_t rate, channels;
    bool frames;
    // Bytes in 40 ms of 16-bit sound. The second case gives 48000 / 25 = 1920 frames, times 2
    // channels, times 2 bytes = 7680.
    uint32_t chunkBytes;
  };
  for (const Case& c : {Case{"alsa", 16000, 1, true, 1280}, Case{"pulse", 48000, 2, false, 7680}}) {
    SCOPED_TRACE(c.backend);
    auto record = Record(c.backend, c.rate, c.channels, c.frames);
    Chunks chunks;
    auto manager = NewAudioManager("robot", record, chunks.Callback());
    pid_t tone = server_->StartTone(kToneHz, 3);
    manager->StartCapture();
    ASSERT_TRUE(manager->CaptureStarted());
    std::vector<Chunks::Chunk> got;
    // Ten loud chunks: 0.4 s of the tone.
    ASSERT_TRUE(WaitFor(
        [&] {
          // Take empties the list, so the chunks of every poll are gathered here.
          for (auto& ch : chunks.Take()) got.push_back(std::move(ch));
          // Half the byte count is the number of 16-bit samples, counted over all channels: 10 *
          // 1280 / 2 = 6400 for the first case.
          return LoudPart(got).size() >= 10 * c.chunkBytes / 2;
        },
        kSoundTimeout));
    manager->StopCapture();
    qox_test::PulseAudioServer::EndChild(tone);
    for (const auto& ch : got) {
      ASSERT_EQ(ch.samples.samples_size(), 1);
      const auto& s = ch.samples.samples(0);
      EXPECT_EQ(s.data().size(), c.chunkBytes);
      EXPECT_EQ(s.numsamples(), c.chunkBytes);
      EXPECT_EQ(s.channels(), c.channels);
      EXPECT_EQ(s.samplerate(), c.rate);
      EXPECT_EQ(s.compression(), qox::data::AudioSample::RAW);
      EXPECT_EQ(ch.type, qox::structs::DataMessage::AUDIO);
    }
    EXPECT_NEAR(EstimateFrequency(LoudPart(got), c.channels, c.rate), kToneHz, kToneToleranceHz);
  }
}

// Sound handed to playback comes back from the monitor as the same tone, and
// once the queue has run dry the speaker plays silence.
TEST_F(AudioManagerTest, PlaybackPlaysTheToneThenSilence) {
  constexpr uint32_t kRate = 16000;
  auto record = Record("alsa", kRate, 1);
  auto manager = NewAudioManager("robot", record, nullptr);
  manager->StartPlayback();
  ASSERT_TRUE(manager->PlaybackStarted());
  pid_t recorder = server_->StartRecording(kRate, "playback.raw");
  std::this_thread::sleep_for(50ms);  // parec connects

  // 0.4 s of tone in 40 ms chunks, as a robot sends them.
  constexpr size_t kChunkFrames = kRate / 25;
  for (size_t i = 0; i < 10; ++i) {
    // The last argument continues the tone where the previous chunk ended. A chunk of 640 frames
    // holds 17.6 periods of 440 Hz, so starting each one at phase zero would put a jump at every
    // boundary.
    manager->SetDataAudioFrame(Sound(MakeTone(kToneHz, kRate, 1, kChunkFrames, 0.5, i * kChunkFrames), kRate, 1));
  }
  // An empty queue means the device has taken the bytes, not that they have been heard yet, hence
  // the wait that follows.
  ASSERT_TRUE(WaitFor([&] { return manager->QueuedBytes() == 0; }, kSoundTimeout));
  std::this_thread::sleep_for(300ms);  // the last of it plays, then silence
  // The recorder ends while playback still runs, so the silence at the end of the recording is
  // what the manager plays from an empty queue, not the effect of a stopped device.
  qox_test::PulseAudioServer::EndChild(recorder);
  manager->StopPlayback();

  const auto recording = server_->ReadRecording("playback.raw");
  const auto loud = FromLoud(recording);
  ASSERT_GT(loud.size(), kRate / 4) << "recorded " << recording.size() << " samples";
  EXPECT_NEAR(EstimateFrequency(loud, 1, kRate), kToneHz, kToneToleranceHz);
  // The last 0.1 s, 1600 samples, lies well inside the 300 ms wait. The length check above also
  // ensures that the recording is long enough to step back this far.
  const std::vector<int16_t> tail(recording.end() - kRate / 10, recording.end());
  EXPECT_LT(Rms(tail, 1), 0.01) << "silence once the queue is empty";
}

// The first received frame retunes the speaker to its rate and channels; the
// capture opened afterwards still records in the format its chunks state.
TEST_F(AudioManagerTest, FirstFrameRetunesPlaybackOnly) {
  constexpr uint32_t kRate = 16000;
  auto record = Record("alsa", kRate, 1);
  Chunks chunks;
  auto manager = NewAudioManager("robot", record, chunks.Callback());
  manager->StartPlayback();
  pid_t recorder = server_->StartRecording(kRate, "retune.raw");
  std::this_thread::sleep_for(50ms);

  CaptureStderr();
  constexpr uint32_t kPeerRate = 48000, kPeerChannels = 2;
  // One frame of 19200 stereo sample pairs, 0.4 s at the peer's rate, which stays below the half
  // second the queue can hold.
  manager->SetDataAudioFrame(Sound(MakeTone(kToneHz, kPeerRate, kPeerChannels, kPeerRate * 4 / 10), kPeerRate, kPeerChannels));
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("Restarting device config to use received parameters"), std::string::npos) << log;
  // Checked right after the call: the new format is in place when SetDataAudioFrame returns.
  EXPECT_EQ(manager->Parameters().mSampleRate, kPeerRate);
  EXPECT_EQ(manager->Parameters().mChannels, kPeerChannels);
  ASSERT_TRUE(WaitFor([&] { return manager->QueuedBytes() == 0; }, kSoundTimeout));
  std::this_thread::sleep_for(100ms);
  qox_test::PulseAudioServer::EndChild(recorder);
  // Played at the old rate the tone would come back at a third of its pitch.
  EXPECT_NEAR(EstimateFrequency(FromLoud(server_->ReadRecording("retune.raw")), 1, kRate), kToneHz, kToneToleranceHz);

  pid_t tone = server_->StartTone(kToneHz, 3);
  // Capture is opened only now, when the manager's parameters already hold the peer's 48000 Hz
  // stereo, so a capture that took its format from them would be caught below.
  manager->StartCapture();
  std::vector<Chunks::Chunk> got;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto& ch : chunks.Take()) got.push_back(std::move(ch));
        return LoudPart(got).size() >= kRate / 4;
      },
      kSoundTimeout));
  qox_test::PulseAudioServer::EndChild(tone);
  EXPECT_EQ(got[0].samples.samples(0).samplerate(), kRate);
  EXPECT_EQ(got[0].samples.samples(0).channels(), 1u);
  EXPECT_EQ(got[0].samples.samples(0).data().size(), 1280u);
  // The labels alone would not prove the format: sound recorded at 48000 Hz but labelled 16000 Hz
  // would give about 147 Hz here.
  EXPECT_NEAR(EstimateFrequency(LoudPart(got), 1, kRate), kToneHz, kToneToleranceHz);
}

// The queue's rules, with playback initialised but no device consuming (a
// channel count the sink cannot open), so the test is the only reader.
TEST_F(AudioManagerTest, PlaybackQueue) {
  constexpr uint32_t kRate = 16000, kChannels = 200;
  auto record = Record("pulse", kRate, kChannels, false);
  auto manager = NewAudioManager("robot", record, nullptr);
  // Every byte of a chunk has the same value, so the output shows which chunk a byte came from.
  const auto chunk = [&](size_t bytes, uint8_t value) {
    qox::data::AudioSamples list;
    auto* s = list.add_samples();
    s->set_data(std::string(bytes, static_cast<char>(value)));
    s->set_samplerate(kRate);
    s->set_channels(kChannels);
    return list;
  };

  manager->SetDataAudioFrame(chunk(100, 7));
  EXPECT_EQ(manager->QueuedBytes(), 0u) << "dropped before playback started";
  CaptureStderr();
  manager->StartPlayback();
  ASSERT_TRUE(manager->PlaybackStarted()) << "initialised although the device failed";
  manager->SetDataAudioFrame(qox::data::AudioSamples());  // no samples: nothing
  manager->SetDataAudioFrame(chunk(100, 7));
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(log.find("Restarting device config"), std::string::npos) << "same rate and channels: " << log;
  ASSERT_EQ(manager->QueuedBytes(), 100u);

  // The filler value differs from both sound and silence, so a byte that OnAudioSent leaves
  // untouched is noticed.
  std::vector<uint8_t> out(8192, 0xAA);
  // The buffer's length, not the frame count, decides how much is written: 4 frames of 200
  // channels would be 1600 bytes, yet all 8192 are filled, 100 from the queue and 8092 with zeros.
  EXPECT_EQ(manager->OnAudioSent(4, out), 4u) << "returns the frame count it was given";
  EXPECT_EQ(std::count(out.begin(), out.begin() + 100, 7), 100);
  EXPECT_EQ(std::count(out.begin() + 100, out.end(), 0), 8092);
  std::fill(out.begin(), out.end(), 0xAA);
  manager->OnAudioSent(4, out);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 8192) << "an empty queue plays silence";

  // Bounded: half a second of sound; the newest stays.
  const size_t capacity = size_t{kRate} * kChannels * 2 * kMaxQueuedMs / 1000;
  // The capacity is 16000 * 200 * 2 bytes for half a second, 3200000, and each chunk is half of
  // that. Chunks 0 and 1 are pushed out by 2 and 3.
  for (int i = 0; i < 4; ++i) manager->SetDataAudioFrame(chunk(capacity / 2, static_cast<uint8_t>(i)));
  EXPECT_EQ(manager->QueuedBytes(), capacity);
  std::vector<uint8_t> all(capacity);
  // Reads the whole queue in one go; the oldest byte left must be from chunk 2 and the newest from
  // chunk 3.
  manager->OnAudioSent(0, all);
  EXPECT_EQ(all.front(), 2);
  EXPECT_EQ(all.back(), 3);
  manager->SetDataAudioFrame(chunk(capacity * 3, 9));
  EXPECT_EQ(manager->QueuedBytes(), capacity) << "a single oversized frame keeps its newest part";
}

// Start, stop and start again; a second stop does nothing; no callback after a
// stop; destruction stops what runs.
TEST_F(AudioManagerTest, StartStopStartAgain) {
  constexpr uint32_t kRate = 16000;
  auto record = Record("alsa", kRate, 1);
  Chunks chunks;
  auto manager = NewAudioManager("robot", record, chunks.Callback());
  // The second round shows that a stopped manager can be started again and behaves the same.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    manager->StartCapture();
    manager->StartPlayback();
    ASSERT_TRUE(manager->CaptureStarted());
    ASSERT_TRUE(manager->PlaybackStarted());
    ASSERT_TRUE(WaitFor([&] { return chunks.Size() >= 2; }, kSoundTimeout));
    manager->SetDataAudioFrame(Sound(MakeTone(kToneHz, kRate, 1, kRate / 10), kRate, 1));
    ASSERT_TRUE(WaitFor([&] { return manager->QueuedBytes() == 0; }, kSoundTimeout)) << "playback consumes";

    manager->StopCapture();
    manager->StopPlayback();
    manager->StopCapture();  // again: nothing
    manager->StopPlayback();
    EXPECT_FALSE(manager->CaptureStarted());
    // Drops what arrived before the stop. The 100 ms after it would bring at least two chunks of
    // 40 ms if capture still ran.
    chunks.Take();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(chunks.Size(), 0u) << "no chunk after the stop";
    manager->SetDataAudioFrame(Sound(MakeTone(kToneHz, kRate, 1, 160), kRate, 1));
    EXPECT_EQ(manager->QueuedBytes(), 0u) << "dropped while stopped";
  }
  manager->StartCapture();
  manager->StartPlayback();
  // Waits for a chunk, so that capture is really running when the manager is destroyed.
  ASSERT_TRUE(WaitFor([&] { return chunks.Size() >= 1; }, kSoundTimeout));
  manager.reset();  // stops both
  // The chunks outlive the manager, so a callback arriving after its destruction would raise this
  // count.
  const size_t after = chunks.Size();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(chunks.Size(), after);
}

TEST_F(AudioManagerTest, DeviceChosenByIdText) {
  struct Case {
    std::string id;
    bool matches;
  };
  // The text form of the id for ALSA's device name "default", as a host would pass it in the
  // parameters.
  const std::string kDefaultId = audiobind::DeviceID::FromName("default").String();
  for (const Case& c : {Case{kDefaultId, true}, Case{"00ff", false}}) {
    SCOPED_TRACE(c.id);
    auto record = Record("alsa", 16000, 1);
    record.set_deviceid(c.id);
    Chunks chunks;
    // Destroyed at the end of each pass, before chunks, which stops both devices without explicit
    // stop calls.
    auto manager = NewAudioManager("robot", record, chunks.Callback());
    CaptureStderr();
    manager->StartCapture();
    manager->StartPlayback();
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("Capture Devices"), std::string::npos) << log;
    EXPECT_NE(log.find("Playback Devices"), std::string::npos) << log;
    EXPECT_NE(log.find(": " + kDefaultId + ", default"), std::string::npos) << "every device listed: " << log;
    // The line break in the searched text tells this message from the longer one checked next,
    // which starts with the same words. Comparing with matches also requires both to be absent for
    // the unknown id.
    EXPECT_EQ(log.find("Device ID matched\n") != std::string::npos, c.matches) << log;
    EXPECT_EQ(log.find("Device ID matched - using " + kDefaultId) != std::string::npos, c.matches) << log;
    // Either way a device runs: the named one or the default.
    EXPECT_TRUE(WaitFor([&] { return chunks.Size() >= 1; }, kSoundTimeout));
  }
}

}  // namespace
}  // namespace orvane_audio
