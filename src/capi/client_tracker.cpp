// End-to-end latency trackers of the exports, per robot and modality.
#include "capi/client.h"

namespace capi {

void Client::TrackRobot(const std::string& robotId, const std::string& robotName) {
  std::lock_guard lock(mTrackerMutex);
  mRobotNames[robotId] = robotName;
  // Connecting an id again drops the trackers of its earlier modalities, so each one counts only
  // after its next TrackModality.
  mLatencyTrackers[robotId].clear();
}

void Client::TrackModality(const std::string& robotId, const std::string& modality) {
  std::lock_guard lock(mTrackerMutex);
  auto tracker = std::make_shared<orvane_perf::FpsLagTracker>();
  auto name = mRobotNames.find(robotId);
  // Without an earlier TrackRobot for this id, the tracker is still made, but with an empty robot
  // name.
  tracker->Initialise(name == mRobotNames.end() ? "" : name->second, modality, "End to End Latency", nullptr);
  // Opening a modality again replaces its tracker, so measurement starts afresh.
  mLatencyTrackers[robotId][modality] = std::move(tracker);
}

void Client::Increment(const std::string& robotId, const std::string& modality, int64_t timestamp) {
  std::shared_ptr<orvane_perf::FpsLagTracker> tracker;
  {
    std::lock_guard lock(mTrackerMutex);
    auto robot = mLatencyTrackers.find(robotId);
    // Samples of an untracked robot or modality are ignored, and no entry is created for them.
    if (robot == mLatencyTrackers.end()) return;
    auto it = robot->second.find(modality);
    if (it == robot->second.end()) return;
    tracker = it->second;
  }
  // Runs outside the lock; the shared pointer keeps the tracker alive if it is replaced or cleared
  // meanwhile.
  tracker->Increment(timestamp);
}

std::shared_ptr<orvane_perf::FpsLagTracker> Client::LatencyTrackerForTesting(const std::string& robotId,
                                                                             const std::string& modality) {
  std::lock_guard lock(mTrackerMutex);
  auto robot = mLatencyTrackers.find(robotId);
  if (robot == mLatencyTrackers.end()) return nullptr;
  auto it = robot->second.find(modality);
  return it == robot->second.end() ? nullptr : it->second;
}

void Client::ResetRobotNames() {
  std::lock_guard lock(mTrackerMutex);
  // Existing trackers stay and keep counting.
  mRobotNames.clear();
}

}  // namespace capi
