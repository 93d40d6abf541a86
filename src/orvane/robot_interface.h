#pragma once
// The session kind for a robot's network mode.

#include <memory>
#include <string>

#include "orvane/robot.h"

namespace orvane {

// A new, empty session for the mode ("remote": cloud and WebRTC), or none for
// a mode this library has no session for (logged).
std::shared_ptr<Robot> GetRobotInterface(const std::string& networkMode);

}  // namespace orvane
