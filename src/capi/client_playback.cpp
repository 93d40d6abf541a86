// The library's own playback of "audition": one task per robot, feeding the
// speaker and the ring that the host's GetModality of audio modalities reads.
#include "capi/client.h"

#include "orvane_diode/task.h"
#include "orvane_perf/log.h"

namespace capi {

namespace {

// Received "audition" samples of one robot already queued for playback.
const int kAuditionRingSize = 10;
// The playback task's pause while no "audition" sample is waiting.
constexpr std::chrono::milliseconds kPlaybackIdleWait{1};
// How the playback task's log tells of a sample it could not play.
constexpr orvane_diode::FailureWords kPlaybackFault{" fault: ", " fault"};

}  // namespace

void Client::startAuditionPlayback(const std::string& robotId, std::shared_ptr<orvane::Robot> robot) {
  // One task per robot: a new open replaces the previous task, so the robot's
  // receive ring keeps a single reader.
  stopAuditionPlayback(robotId);
  const std::shared_ptr<orvane_diode::DataMessageDiode> diode = auditionDiode(robotId);
  auto task = std::make_unique<PlaybackTask>();
  task->thread = orvane_diode::StartStoppableTask("playback", orvane_perf::LogLine, [robot, diode](std::stop_token stop) {
    orvane_perf::FpsLagTracker tracker;
    tracker.Initialise(robot->GetRobotDetails()->name(), kAudition, "Playback End to End Latency", nullptr);
    qox::data::AudioSamples record;
    while (!stop.stop_requested()) {
      bool played = false;
      orvane_diode::Guard("Audition playback", orvane_perf::LogLine, [&] {
        auto [sample, err] = robot->GetModality(kAudition, 1);
        if (!orvane_error::IsSuccess(err) || !sample) return;
        diode->Set(sample);
        if (!record.ParseFromString(sample->data())) return;
        tracker.Increment(sample->timestamp());
        robot->SetAudioPlaybackFrame(record);
        played = true;
      }, kPlaybackFault);
      // Nothing to play, or a fault: a short pause before the next try.
      if (!played) std::this_thread::sleep_for(kPlaybackIdleWait);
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
