// The library's own playback of "audition": one task per robot, feeding the
// speaker and the ring that the host's GetModality of audio modalities reads.
#include "capi/client.h"

#include "orvane_perf/log.h"

namespace capi {

using orvane_perf::Log;

namespace {

// Received "audition" samples of one robot already queued for playback.
const int kAuditionRingSize = 10;
// The playback task's pause while no "audition" sample is waiting.
constexpr std::chrono::milliseconds kPlaybackIdleWait{1};

}  // namespace

void Client::startAuditionPlayback(const std::string& robotId, std::shared_ptr<orvane::Robot> robot) {
  // One task per robot: a new open replaces the previous task, so the robot's
  // receive ring keeps a single reader.
  stopAuditionPlayback(robotId);
  const std::shared_ptr<orvane_diode::DataMessageDiode> diode = auditionDiode(robotId);
  auto task = std::make_unique<PlaybackTask>();
  task->thread = std::jthread([robot, diode](std::stop_token stop) {
    orvane_perf::FpsLagTracker tracker;
    tracker.Initialise(robot->GetRobotDetails()->name(), kAudition, "Playback End to End Latency", nullptr);
    qox::data::AudioSamples record;
    while (!stop.stop_requested()) {
      try {
        auto [sample, err] = robot->GetModality(kAudition, 1);
        bool ok = orvane_error::IsSuccess(err) && sample;
        if (ok) {
          diode->Set(sample);
          ok = record.ParseFromString(sample->data());
        }
        if (!ok) {
          std::this_thread::sleep_for(kPlaybackIdleWait);
          continue;
        }
        tracker.Increment(sample->timestamp());
        robot->SetAudioPlaybackFrame(record);
      } catch (const std::exception& e) {
        Log("Audition playback fault: {}", e.what());
        std::this_thread::sleep_for(kPlaybackIdleWait);
      }
    }
  });
  std::lock_guard lock(mPlaybackMutex);
  mPlayback[robotId] = std::move(task);
}

std::shared_ptr<orvane_diode::DataMessageDiode> Client::auditionDiode(const std::string& robotId) {
  std::lock_guard lock(mStateMutex);
  auto& diode = mAuditionDiodes[robotId];
  if (!diode) diode = orvane_diode::NewDataMessageDiode(kAuditionRingSize, nullptr, orvane_diode::kOneToOne);
  return diode;
}

void Client::stopAuditionPlayback(const std::string& robotId) {
  std::unique_ptr<PlaybackTask> task;
  {
    std::lock_guard lock(mPlaybackMutex);
    auto it = mPlayback.find(robotId);
    if (it == mPlayback.end()) return;
    task = std::move(it->second);
    mPlayback.erase(it);
  }
  // jthread's destructor requests stop and joins, outside the lock.
}

void Client::stopAllPlayback() {
  std::map<std::string, std::unique_ptr<PlaybackTask>> tasks;
  {
    std::lock_guard lock(mPlaybackMutex);
    tasks.swap(mPlayback);
  }
}

}  // namespace capi
