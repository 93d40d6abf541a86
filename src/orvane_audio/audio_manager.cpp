/*
 * Turns a session's audio record into device parameters, then moves bytes both ways between the
 * session and its two devices. Captured bytes gather in mSamplerBuffer, are cut into chunks of
 * mChunkBytes and leave through one reused sample record. Received bytes pass through
 * SetDataAudioFrame into the ring mBufferToPlay, which OnAudioSent drains from the playback
 * worker. mCaptureParams stays as derived at construction, while mAudioParameters starts as its
 * copy and may follow the first frame that arrives while playback is open.
 */
#include "orvane_audio/audio_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "orvane_diode/task.h"
#include "orvane_perf/log.h"
#include "orvane_perf/timestamp.h"

namespace orvane_audio {
namespace {

using orvane_perf::Log;

constexpr char kVoice[] = "voice";
constexpr char kAudition[] = "audition";
// The back-end name that asks for the platform's own back end.
constexpr char kPassthrough[] = "passthrough";
// Received parameters outside these bounds are not adopted: they come from the
// peer and would otherwise be handed to the device as they are.
constexpr uint64_t kMinSampleRate = 1000;
constexpr uint64_t kMaxSampleRate = 384000;
constexpr uint64_t kMaxChannels = 32;
constexpr uint32_t kBytesPerSample = 2;

// Steps 1 to 4 of making a manager: log, derive, log.
AudioParams deriveParams(qox::structs::AudioParams& params) {
  // Logged before the derivation, so the text still shows the transmit rate the host asked for.
  Log("{}", params.ShortDebugString());
  AudioParams out;
  const auto& names = params.backends();
  // Only the first name is compared: "passthrough" followed by "pulse" gives alsa alone, and the
  // second name is not even looked up.
  if (names.empty() || names[0] == kPassthrough) {
    out.mBackends = {audiobind::Backend::alsa};
  } else {
    // When no name in the list is known this is empty, which leaves the choice to the binding's
    // own order.
    out.mBackends = GetBackends(names);
  }
  out.mChannels = params.channels();
  out.mSampleRate = params.samplerate();
  out.mSizeInFrames = params.sizeinframes();
  out.mDeviceID = params.deviceid();
  // Both functions write the transmit rate back into the caller's record, which is why params is
  // not const. 16 kHz mono gives 1280 in frames mode and 40 in milliseconds mode.
  out.mBufferSize = out.mSizeInFrames ? GetBufferSizeFrames(params) : GetBufferSizeMs(params);
  Log("{}", out.String());
  return out;
}

int64_t wallClockNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The refusal of parameters that give 0-byte chunks or no sound at all.
Error invalidParams() { return audiobind::errorFromResult(audiobind::kInvalidDeviceConfig); }

}  // namespace

// Members are initialised in the order the class declares them, so mCaptureParams must stay
// declared ahead of mChunkBytes and mAudioParameters, which are computed from it.
AudioManager::AudioManager(std::string robotName, qox::structs::AudioParams& params, CaptureCallback captureCallback)
    : mRobotName(std::move(robotName)),
      mCaptureCallback(std::move(captureCallback)),
      mCaptureParams(deriveParams(params)),
      mChunkBytes(ChunkBytes(mCaptureParams.mSampleRate, mCaptureParams.mChannels)),
      mAudioParameters(mCaptureParams) {
  auto frame = std::make_unique<qox::data::AudioSamples>();
  qox::data::AudioSample* sample = frame->add_samples();
  sample->mutable_data()->resize(mChunkBytes);
  sample->set_channels(mCaptureParams.mChannels);
  sample->set_samplerate(mCaptureParams.mSampleRate);
  sample->set_numsamples(mChunkBytes);
  sample->set_compression(qox::data::AudioSample::RAW);
  // Taken before the move below. Moving the unique_ptr does not move the record, so the pointer
  // holds for as long as mData owns that record.
  mSamplerAudioFrame = frame.get();
  mSamplerAudioSample.mDataType = qox::structs::DataMessage::AUDIO;
  mSamplerAudioSample.mData = std::move(frame);
  std::lock_guard lock(mPlayerMtx);
  resizeQueue();
}

// The device callbacks capture this, so both workers must have ended before the buffers and
// mutexes they use are destroyed.
AudioManager::~AudioManager() { Close(); }

std::unique_ptr<AudioManager> NewAudioManager(std::string robotName, qox::structs::AudioParams& params,
                                              CaptureCallback captureCallback) {
  return std::make_unique<AudioManager>(std::move(robotName), params, std::move(captureCallback));
}

void AudioManager::resizeQueue() {
  // 64-bit arithmetic, since the rate times 500 can exceed 32 bits. 48 kHz stereo gives 4 bytes
  // per frame and 24000 frames, so a capacity of 96000 bytes. The lower bound of one frame matters
  // for tiny rates: 1 Hz would give 0 frames.
  const uint64_t frameBytes = uint64_t{mAudioParameters.mChannels} * kBytesPerSample;
  const uint64_t frames = uint64_t{mAudioParameters.mSampleRate} * kMaxQueuedMs / 1000;
  // Emptied first because set_capacity keeps the content that fits, and bytes of the old format
  // must not be played in the new one.
  mBufferToPlay.clear();
  mBufferToPlay.set_capacity(static_cast<size_t>(std::max<uint64_t>(frames * frameBytes, frameBytes)));
}

// ------------------------------------------------------------------ capture

void AudioManager::StartCapture() {
  std::lock_guard lock(mCaptureMtx);
  Error err;
  // mChunkBytes never changes after construction, so a manager refused here is refused on every
  // later call too.
  if (mChunkBytes == 0) {
    err = invalidParams();
  } else {
    // Drops the partial chunk an earlier run may have left, so that old sound is not joined to the
    // start of the new. With a device already open the buffer belongs to its worker and is left
    // alone.
    if (!mAudioSampler.Initialised()) mSamplerBuffer.clear();  // no worker runs now
    err = mAudioSampler.CaptureInitialise(mRobotName, mCaptureParams,
                                          [this](uint32_t frames, std::span<const uint8_t> samples) {
                                            OnAudioReceived(frames, samples);
                                          });
  }
  if (orvane_error::IsFailure(err)) {
    Log("Failed to internally open {} modality: {}", kVoice, err->description());
    return;
  }
  mSamplerEnabled = true;
}

void AudioManager::StopCapture() {
  std::lock_guard lock(mCaptureMtx);
  if (!mSamplerEnabled) return;
  mAudioSampler.CaptureClose();
  mSamplerEnabled = false;
}

void AudioManager::OnAudioReceived(uint32_t /*frameCount*/, std::span<const uint8_t> samples) {
  if (!mCaptureCallback || mChunkBytes == 0) return;
  // The capture device's worker belongs to the audio stack: nothing may escape into it.
  orvane_diode::Guard("Audio capture callback", orvane_perf::LogLine, [&] {
    // Read once per delivery: all chunks cut in this call share it, while mTimestamp is taken anew
    // for each chunk.
    const int64_t wallClock = wallClockNow();
    mSamplerBuffer.insert(mSamplerBuffer.end(), samples.begin(), samples.end());
    size_t offset = 0;
    // Deliveries need not match the chunk size. With 1280-byte chunks, two deliveries of 1000
    // bytes give nothing, then one chunk, and 720 bytes wait for the next call.
    while (mSamplerBuffer.size() - offset >= mChunkBytes) {
      // The callback may have taken the record: make it again.
      if (mSamplerAudioSample.mData.get() != mSamplerAudioFrame || mSamplerAudioFrame->samples_size() != 1) {
        auto frame = std::make_unique<qox::data::AudioSamples>();
        auto* s = frame->add_samples();
        s->set_channels(mCaptureParams.mChannels);
        s->set_samplerate(mCaptureParams.mSampleRate);
        s->set_compression(qox::data::AudioSample::RAW);
        mSamplerAudioFrame = frame.get();
        mSamplerAudioSample.mData = std::move(frame);
        mSamplerAudioSample.mDataType = qox::structs::DataMessage::AUDIO;
      }
      qox::data::AudioSample* chunk = mSamplerAudioFrame->mutable_samples(0);
      chunk->mutable_data()->assign(reinterpret_cast<const char*>(mSamplerBuffer.data() + offset), mChunkBytes);
      chunk->set_numsamples(mChunkBytes);
      mSamplerAudioSample.mTimestamp = orvane_perf::GetTimestamp();
      mCaptureCallback(mSamplerAudioSample, wallClock);
      offset += mChunkBytes;
    }
    // Removes the sent chunks in one step, so the remaining bytes are shifted once per delivery
    // and not once per chunk.
    mSamplerBuffer.erase(mSamplerBuffer.begin(), mSamplerBuffer.begin() + static_cast<std::ptrdiff_t>(offset));
  });
}

// ----------------------------------------------------------------- playback

void AudioManager::StartPlayback() {
  // Copied before mPlaybackMtx is taken, because Parameters locks mPlayerMtx and the two are not
  // held together.
  AudioParams params = Parameters();
  std::lock_guard lock(mPlaybackMtx);
  Error err;
  // In frames mode the buffer size can be 0 even with a rate and channels set: 10 Hz mono gives 20
  // / 25 = 0.
  if (params.mSampleRate == 0 || params.mChannels == 0 || params.mBufferSize == 0) {
    err = invalidParams();
  } else {
    err = mAudioPlayer.PlaybackInitialise(
        params, [this](uint32_t frames, std::span<uint8_t> output) { return OnAudioSent(frames, output); });
  }
  if (orvane_error::IsFailure(err)) {
    Log("Failed to internally open {} modality: {}", kAudition, err->description());
    return;
  }
  // This flag lets SetDataAudioFrame accept sound; mPlayerEnabled tells StopPlayback that there is
  // a device to close.
  mPlaybackInitialised = true;
  mPlayerEnabled = true;
}

void AudioManager::StopPlayback() {
  std::lock_guard lock(mPlaybackMtx);
  if (!mPlayerEnabled) return;
  // Cleared before the device closes, so frames arriving during the close are dropped at the door.
  mPlaybackInitialised = false;
  mAudioPlayer.PlaybackClose();
  mPlayerEnabled = false;
}

void AudioManager::Close() {
  StopCapture();
  StopPlayback();
}

uint32_t AudioManager::OnAudioSent(uint32_t frameCount, std::span<uint8_t> output) {
  size_t copied = 0;
  {
    std::lock_guard lock(mPlayerMtx);
    copied = std::min(mBufferToPlay.size(), output.size());
    if (copied > 0) {
      // The ring's content may wrap round its end and then lies in two pieces. If 500 bytes remain
      // before the end and 1000 are wanted, 500 come from array_one and 500 from array_two.
      const auto first = mBufferToPlay.array_one();
      const size_t fromFirst = std::min(copied, first.second);
      std::memcpy(output.data(), first.first, fromFirst);
      if (copied > fromFirst) std::memcpy(output.data() + fromFirst, mBufferToPlay.array_two().first, copied - fromFirst);
      mBufferToPlay.erase_begin(copied);
    }
  }
  // Zero bytes are silence in signed 16-bit sound. The output is the device's own, so this needs
  // no lock.
  if (copied < output.size()) std::memset(output.data() + copied, 0, output.size() - copied);
  return frameCount;
}

void AudioManager::SetDataAudioFrame(const qox::data::AudioSamples& samples) {
  if (samples.samples_size() == 0) return;
  const qox::data::AudioSample& sample = samples.samples(0);
  // Returns before mFirstFrameFlag is touched, so a frame dropped here does not use up the one
  // chance to set the format.
  if (!mPlaybackInitialised) return;  // dropped: nothing plays it

  bool restart = false;
  AudioParams restartParams;
  {
    std::lock_guard lock(mPlayerMtx);
    // Nothing sets the flag again, so one frame in the manager's life can retune playback, even
    // across stops and starts.
    if (mFirstFrameFlag) {
      const uint64_t rate = sample.samplerate();
      const uint64_t channels = sample.channels();
      bool changed = false;
      // Rate and channel count are judged separately: a frame stating 500 Hz and 2 channels
      // changes a mono setup to stereo and leaves the rate as it was.
      if (rate != mAudioParameters.mSampleRate && rate >= kMinSampleRate && rate <= kMaxSampleRate) {
        mAudioParameters.mSampleRate = static_cast<uint32_t>(rate);
        changed = true;
      }
      if (channels != mAudioParameters.mChannels && channels >= 1 && channels <= kMaxChannels) {
        mAudioParameters.mChannels = static_cast<uint32_t>(channels);
        changed = true;
      }
      if (changed) {
        Log("Restarting device config to use received parameters");
        resizeQueue();  // also empties it
        restart = true;
        // A copy, so that the restart below can run after mPlayerMtx is released.
        restartParams = mAudioParameters;
      }
      mFirstFrameFlag = false;
    }
  }
  if (restart) {
    // Outside mPlayerMtx: closing the old device waits for its worker, which
    // may be waiting for mPlayerMtx in OnAudioSent.
    std::lock_guard lock(mPlaybackMtx);
    // StopPlayback may have closed the device since the check at the top. Then there is nothing to
    // restart, and the next StartPlayback picks up the new parameters.
    if (mAudioPlayer.Initialised()) mAudioPlayer.SetupPlayback(restartParams);
  }

  const std::string& data = sample.data();
  std::lock_guard lock(mPlayerMtx);
  const size_t capacity = mBufferToPlay.capacity();
  size_t offset = 0;
  if (data.size() > capacity) offset = data.size() - capacity;  // only the newest fits
  const size_t incoming = data.size() - offset;
  // With a capacity of 16000 and 15000 bytes queued, 1280 new bytes overflow by 280, so the oldest
  // 280 go. A frame of 20000 bytes loses its first 4000 to the offset and pushes out everything
  // queued.
  const size_t overflow = mBufferToPlay.size() + incoming > capacity ? mBufferToPlay.size() + incoming - capacity : 0;
  if (overflow > 0 || offset > 0) {
    // Logged once per run of drops: mDropping stays set until a frame fits whole.
    if (!mDropping) Log("Audio playback queue full for robot {}: dropping the oldest sound", mRobotName);
    mDropping = true;
    mBufferToPlay.erase_begin(overflow);
  } else {
    mDropping = false;
  }
  mBufferToPlay.insert(mBufferToPlay.end(), data.begin() + static_cast<std::ptrdiff_t>(offset), data.end());
}

size_t AudioManager::QueuedBytes() const {
  std::lock_guard lock(mPlayerMtx);
  return mBufferToPlay.size();
}

AudioParams AudioManager::Parameters() const {
  std::lock_guard lock(mPlayerMtx);
  return mAudioParameters;
}

}  // namespace orvane_audio
