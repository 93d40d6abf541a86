#pragma once
// The microphone and speakers of one remote robot session.
//
// Capture cuts the microphone's 16-bit samples into chunks of 40 ms and hands
// each, as an AUDIO sample, to the session's capture callback, which sends it
// on "voice". Playback keeps a bounded queue of received sound and feeds the
// speaker from it, with silence when it runs dry; the first received frame may
// retune the speaker to its rate and channel count.
//
// Threads and locks:
//  - OnAudioReceived and the capture callback run on the capture device's
//    worker and take no manager lock.
//  - OnAudioSent runs on the playback device's worker and takes mPlayerMtx.
//  - SetDataAudioFrame runs on the session's audition task; it takes
//    mPlayerMtx, and mPlaybackMtx for a device restart, never both at once.
//  - Start/Stop calls come from host threads and take mCaptureMtx or
//    mPlaybackMtx, which serialise opening and closing each device.
//  Nothing waits for a device (closing one joins its worker) while holding
//  mPlayerMtx, so the playback worker can always finish a callback.
// Start and stop calls must not come from inside the capture callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "orvane_audio/audio_devices.h"
#include "orvane_audio/audio_params.h"
#include "orvane_msgs/sample_message.h"
#include "qox_data_audio.pb.h"
#include "qox_structs.pb.h"

namespace orvane_audio {

// Called with each captured chunk and the wall-clock time (Unix ns) at which
// the device delivered the audio. The chunk is reused: the callback sends or
// copies it before it returns.
using CaptureCallback = std::function<void(orvane_msgs::SampleMessage& sample, int64_t wallClockNs)>;

// The playback queue holds at most this much sound; beyond it the oldest is
// dropped, so a peer that sends faster than the speaker plays cannot grow the
// delay without end. Half a second rides out network bunching of several
// 40 ms chunks and still keeps speech conversational.
inline constexpr uint32_t kMaxQueuedMs = 500;

class AudioManager {
 public:
  // Use NewAudioManager.
  AudioManager(std::string robotName, qox::structs::AudioParams& params, CaptureCallback captureCallback);
  // Stops and releases both devices.
  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  // Open and start the device; failures are logged, and a later call tries again.
  void StartCapture();
  void StartPlayback();
  // Close the device if one is open.
  void StopCapture();
  void StopPlayback();
  // Both stops: once it returns no device callback of this manager runs, and
  // the manager can be started again.
  void Close();

  // Queues received sound (the first sample of the list).
  void SetDataAudioFrame(const qox::data::AudioSamples& samples);

  // The capture device's receive procedure (capture worker thread).
  void OnAudioReceived(uint32_t frameCount, std::span<const uint8_t> samples);
  // The playback device's send procedure (playback worker thread): fills the
  // whole output from the queue, then with silence; returns frameCount.
  uint32_t OnAudioSent(uint32_t frameCount, std::span<uint8_t> output);

  // Bytes waiting in the playback queue.
  size_t QueuedBytes() const;
  // The parameters playback uses now (capture keeps those given at construction).
  AudioParams Parameters() const;
  bool CaptureStarted() const { return mSamplerEnabled; }
  bool PlaybackStarted() const { return mPlayerEnabled; }

 private:
  void resizeQueue();  // with mPlayerMtx held

  const std::string mRobotName;
  const CaptureCallback mCaptureCallback;
  // What capture opens and what its chunks state: fixed at construction.
  AudioParams mCaptureParams;
  const uint32_t mChunkBytes;

  // Capture worker only (and StartCapture before the device runs).
  std::vector<uint8_t> mSamplerBuffer;
  qox::data::AudioSamples* mSamplerAudioFrame = nullptr;  // owned by mSamplerAudioSample
  orvane_msgs::SampleMessage mSamplerAudioSample;

  std::mutex mCaptureMtx;  // opening and closing capture
  AudioCapture mAudioSampler;
  std::atomic<bool> mSamplerEnabled{false};

  mutable std::mutex mPlayerMtx;  // the queue, mFirstFrameFlag, mAudioParameters, mDropping
  boost::circular_buffer<uint8_t> mBufferToPlay;
  bool mFirstFrameFlag = true;
  bool mDropping = false;
  AudioParams mAudioParameters;

  std::mutex mPlaybackMtx;  // opening, restarting and closing playback
  AudioPlayback mAudioPlayer;
  std::atomic<bool> mPlaybackInitialised{false};
  std::atomic<bool> mPlayerEnabled{false};
};

// Logs the record, derives the parameters (the record ends with TransmitRate
// 25) and opens no device. Back ends: a first name "passthrough", or no names,
// give alsa alone.
std::unique_ptr<AudioManager> NewAudioManager(std::string robotName, qox::structs::AudioParams& params,
                                              CaptureCallback captureCallback);

}  // namespace orvane_audio
