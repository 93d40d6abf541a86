#include "orvane_utils/remote_robots.h"

#include <fmt/format.h>

#include "orvane_perf/log.h"
#include "qox_client_sdk.pb.h"

namespace orvane_utils {

using orvane_error::Code;
using orvane_error::Error;
using orvane_error::WrapCustom;
using orvane_msgs::ActionState;
using orvane_msgs::SignalAction;
using orvane_perf::Log;

std::pair<std::vector<orvane_msgs::RobotDetails>, Error> GetRemoteRobots(orvane_transport::WebsocketTransport& ws,
                                                                         orvane_msgs::UserDetails& user,
                                                                         const orvane_msgs::GeoRangeStruct& geo) {
  Log("Sending get robots request to cloud server via websockets");
  std::string range;
  if (!geo.SerializeToString(&range))
    return {{}, WrapCustom(Code::SerializeFailed, "proto: cannot serialize the geographic range")};

  orvane_msgs::Message request =
      orvane_msgs::NewBytesMessage("", "", orvane_common::ClientTypeUser, SignalAction::GetRobots, std::move(range));
  orvane_msgs::CreateRequest(request);
  request.set_token(user.securitytoken());

  auto [reply, err] = orvane_transport::RequestReply(ws, request);
  if (orvane_error::IsFailure(err)) return {{}, err};

  // Only a successful robot-list answer counts; anything else read in its place
  // is a failure, never an empty list.
  const bool answer = reply.actionstate() == ActionState::Reply && reply.action() == SignalAction::GetRobots;
  if (!answer || !reply.success()) {
    if (reply.has_error() && orvane_error::IsFailure(err = std::make_shared<const orvane_error::ErrorRecord>(reply.error())))
      return {{}, err};
    return {{},
            WrapCustom(Code::ReadFailed,
                       fmt::format("unexpected answer to the get robots request: action {}, state {}, success {}",
                                   reply.action(), reply.actionstate(), reply.success()))};
  }

  qox::sdk::GetRobotsProtoReply list;
  if (!list.ParseFromString(reply.data()))
    return {{}, WrapCustom(Code::ParseFailed, "proto: cannot parse invalid wire-format data")};
  // The session token changes only with a reply that parsed and names a new one.
  if (!reply.token().empty()) user.set_securitytoken(reply.token());

  std::vector<orvane_msgs::RobotDetails> robots;
  robots.reserve(static_cast<size_t>(list.robots_size()));
  for (auto& robot : *list.mutable_robots()) {
    // A record without a state gets one, so it can carry its network mode.
    robot.mutable_robot_state()->set_networkmode(std::string(orvane_msgs::NetworkMode::Remote));
    robots.push_back(std::move(robot));
  }
  Log("Received list of {} robots", robots.size());
  return {std::move(robots), orvane_error::SuccessError()};
}

}  // namespace orvane_utils
