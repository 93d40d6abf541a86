#pragma once
// The session kind for a robot's network mode.

#include <memory>
#include <string>

#include "orvane/robot.h"

namespace orvane {

// A new, empty session for the network mode ("local": TCP to a robot on the
// local network or this machine; "remote": cloud signalling and WebRTC). Any
// other mode logs "<mode> mode not yet implemented" and gives none.
std::shared_ptr<Robot> GetRobotInterface(const std::string& networkMode);

}  // namespace orvane
