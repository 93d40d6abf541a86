#pragma once
// Schema records under the names the sessions use, their log texts, and the
// small value types passed between session and video output.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qox_client_sdk.pb.h"
#include "qox_robot.pb.h"
#include "qox_structs.pb.h"

namespace orvane_msgs {

using RobotDetails = qox::robot::Robot;
using UserDetails = qox::sdk::UserDetails;
using Location = qox::structs::Location;
using GeoRangeStruct = qox::structs::GeoStruct;

// "Robot <robot_id> - <make> <model> robot called <name> at <location>".
std::string ToString(const RobotDetails& robot);
// "User <user_id> - <name> from <location>"; a missing user part prints as
// empty id and name.
std::string ToString(const UserDetails& user);
// "<ip> from <city>,<country>"; an absent location (nullptr) prints "<nil>".
std::string ToString(const Location* location);
inline std::string ToString(const Location& location) { return ToString(&location); }

// A host memory block lent for one image stream's video output. The host owns
// the memory and keeps it alive while the stream may write into it.
struct MemMappedTexture {
  std::span<uint8_t> Ptr;
  int ChannelOrder = 0;  // the host's code, interpreted by the video decoder
};

// RobotState.NetworkMode: how a robot is reached.
struct NetworkMode {
  static constexpr std::string_view Local = "local";    // local network or same machine
  static constexpr std::string_view Remote = "remote";  // through the cloud
};

}  // namespace orvane_msgs
