#pragma once
// Gathering the robots a user can reach: from the companion hub, from the local
// network (multicast, plus a robot on this machine) and from the cloud; and the
// re-check of one robot before a connect. Everything runs on the caller's
// thread; a local search blocks it for the discovery time (4 s).

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "orvane_error/error.h"
#include "orvane_msgs/records.h"
#include "orvane_transport/local/discovery.h"
#include "orvane_transport/cloud/websocket_transport.h"

namespace orvane {

using orvane_error::Error;

inline constexpr int kHubPort = 3423;
inline constexpr char kHubPath[] = "/api/robots";
inline constexpr int kLocalRobotPort = 4560;
inline constexpr char kLocalRobotPath[] = "/discover";
inline constexpr char kDiscoveryPort[] = "25738";
// Hub lists and robot records are small; these bound what a local process can
// make us read.
inline constexpr size_t kMaxHubBody = 16u << 20;
inline constexpr size_t kMaxRobotBody = 1u << 20;

// One local-network search. The probe is the user's details without password
// and token. Answers are robot records; one that does not parse or has no state
// is skipped; the others get the sender's address and network mode "local".
// The robot on this machine, if any, comes last.
std::pair<std::vector<orvane_msgs::RobotDetails>, Error> GetLocalRobots(const orvane_msgs::UserDetails& user);

// One answer of a local search as a robot: none when the datagram is no robot
// record or has no state; otherwise the record with the sender's address and
// network mode "local".
std::optional<orvane_msgs::RobotDetails> RobotFromAnswer(const orvane_transport::LocalDiscovered& answer);

// The robot on this machine: GET http://127.0.0.1:4560/discover, one serialized
// robot record. No robot for an empty body or a record without state; the
// failure of the request or of parsing is handed back.
std::pair<std::optional<orvane_msgs::RobotDetails>, Error> GetLocalhostRobot(const orvane_msgs::UserDetails& user);

// With `hub`: the hub's list as it stands (62 hub unreachable, 15 body not
// understood; the same Error as both search errors). Otherwise the local robots
// (when asked) followed by the cloud's (when asked), with each search's Error
// (none when not asked). The user's token is refreshed by the cloud search.
std::tuple<std::vector<orvane_msgs::RobotDetails>, Error, Error> GetRobots(orvane_transport::WebsocketTransport& ws,
                                                                           orvane_msgs::UserDetails& user,
                                                                           bool getLocal, bool getRemote,
                                                                           const orvane_msgs::GeoRangeStruct& geo,
                                                                           bool hub);

// Searches again where the chosen robot lives ("local": the local network,
// "remote": the cloud, or the hub's list with `hub`) and returns the robot as
// found now. 1 for another network mode, 5 when it is gone or not available.
std::pair<orvane_msgs::RobotDetails, Error> CheckRobotAvailability(orvane_transport::WebsocketTransport& ws,
                                                                   const orvane_msgs::RobotDetails& chosen,
                                                                   orvane_msgs::UserDetails& user,
                                                                   const orvane_msgs::GeoRangeStruct& geo, bool hub);

}  // namespace orvane
