/*
 * Turns a network mode into a new session object on which neither Setup nor Connect has been
 * called. An unknown mode is logged and gives null, so callers must test the result.
 */
#include "orvane/robot_interface.h"

#include "orvane/robot_local.h"
#include "orvane/robot_remote.h"
#include "orvane_msgs/records.h"
#include "orvane_perf/log.h"

namespace orvane {

std::shared_ptr<Robot> GetRobotInterface(const std::string& networkMode) {
  if (networkMode == orvane_msgs::NetworkMode::Local) return std::make_shared<RobotLocal>();
  if (networkMode == orvane_msgs::NetworkMode::Remote) return std::make_shared<RobotRemote>();
  orvane_perf::Log("{} mode not yet implemented", networkMode);
  return nullptr;
}

}  // namespace orvane
