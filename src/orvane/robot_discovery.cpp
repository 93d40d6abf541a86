/*
 * Collects robot records from the hub, the local network, this machine and the cloud into plain
 * lists. GetRobots returns either the hub's list alone or the local robots followed by the
 * cloud's, with a separate Error for each search so that one failing does not discard the other's
 * robots. CheckRobotAvailability runs GetRobots again for the side named by the robot's network
 * mode and picks the record by id. Nothing is cached between calls, and the settings are loaded
 * afresh for each hub, network or localhost search.
 */
#include "orvane/robot_discovery.h"

#include <fmt/format.h>

#include "orvane/local_http.h"
#include "orvane_msgs/json_reader.h"
#include "orvane_perf/log.h"
#include "orvane_settings/settings.h"
#include "orvane_transport/local/discovery.h"
#include "orvane_utils/remote_robots.h"
#include "qox_client_sdk.pb.h"

namespace orvane {
namespace {

using orvane_error::Code;
using orvane_error::WrapCustom;
using orvane_msgs::NetworkMode;
using orvane_msgs::RobotDetails;
using orvane_perf::Log;

const char kHubUnreachable[] =
    "Failed to connect to the QOX HUB. Please check QOX HUB is installed and running. You can download the latest "
    "QOX HUB from ";
const char kHubBodyUnreadable[] =
    "Failed to get selected robot from the QOX HUB. Please check that you have selected a robot in your QOX HUB";

// On failure the object passed to Load is dropped for a default one, so values from a partial load
// are never used.
orvane_settings::Settings LoadSettings() {
  orvane_settings::Settings settings;
  if (orvane_error::IsFailure(orvane_settings::Load(settings))) return orvane_settings::Settings{};
  return settings;
}

std::string LocalUrl(int port, const char* path) { return fmt::format("http://127.0.0.1:{}{}", port, path); }

// Makes a record of its own, because the one passed in belongs to a parsed message that is gone
// once the caller returns.
Error Copy(const orvane_error::ErrorRecord& record) { return std::make_shared<const orvane_error::ErrorRecord>(record); }

std::tuple<std::vector<RobotDetails>, Error, Error> HubRobots() {
  const orvane_settings::Settings settings = LoadSettings();
  const HttpReply reply = HttpGet(LocalUrl(kHubPort, kHubPath), settings.localHttpTimeout, kMaxHubBody);
  if (!reply.failure.empty()) {
    Error err = WrapCustom(Code::HubUnreachable, kHubUnreachable + settings.hubDownloadUrl + reply.failure);
    Log("{}", err->description());
    return {{}, err, err};
  }
  qox::sdk::GetRobotsProtoReply list;
  if (Error err = orvane_msgs::ReadJson(reply.body, list); orvane_error::IsFailure(err)) {
    Error failed = WrapCustom(Code::AnswerUnreadable, kHubBodyUnreadable + err->description());
    return {{}, failed, failed};
  }
  std::vector<RobotDetails> robots(list.robots().begin(), list.robots().end());
  // A search error in the hub's list is passed on as it stands, and a null Error means the hub
  // reported none. The robots are returned beside it in either case.
  return {std::move(robots), list.has_localsearcherror() ? Copy(list.localsearcherror()) : nullptr,
          list.has_remotesearcherror() ? Copy(list.remotesearcherror()) : nullptr};
}

}  // namespace

// The user parameter is unnamed because the request carries nothing about the user; whatever robot
// answers on the port is taken.
std::pair<std::optional<RobotDetails>, Error> GetLocalhostRobot(const orvane_msgs::UserDetails&) {
  const orvane_settings::Settings settings = LoadSettings();
  const HttpReply reply = HttpGet(LocalUrl(kLocalRobotPort, kLocalRobotPath), settings.localHttpTimeout, kMaxRobotBody);
  if (!reply.failure.empty()) return {std::nullopt, WrapCustom(Code::Uncoded, reply.failure)};
  if (reply.body.empty()) return {std::nullopt, nullptr};
  RobotDetails robot;
  if (!robot.ParseFromString(reply.body))
    return {std::nullopt,
            WrapCustom(Code::AnswerUnreadable, "the robot on this machine answered with an unreadable record")};
  if (!robot.has_robot_state()) return {std::nullopt, nullptr};
  // Replaces any address the robot reports with the one it has just answered on. Together with the
  // local mode this makes the record look like a result of the network search.
  robot.mutable_robot_state()->set_ip("127.0.0.1");
  robot.mutable_robot_state()->set_networkmode(std::string(NetworkMode::Local));
  return {std::move(robot), nullptr};
}

std::optional<RobotDetails> RobotFromAnswer(const orvane_transport::LocalDiscovered& answer) {
  // Anyone on the network can answer: the datagram is only trusted to be a
  // robot record, and the address is the one it came from.
  RobotDetails robot;
  // Parsing alone proves little: an empty datagram, for one, parses as a record with no fields
  // set. Requiring a state filters those out.
  if (!robot.ParseFromString(answer.Payload) || !robot.has_robot_state()) return std::nullopt;
  robot.mutable_robot_state()->set_ip(answer.Address);
  robot.mutable_robot_state()->set_networkmode(std::string(NetworkMode::Local));
  return robot;
}

// Only a probe that cannot be serialized is reported as a failure. Trouble with the network search
// or with the robot on this machine just leaves fewer robots in the list.
std::pair<std::vector<RobotDetails>, Error> GetLocalRobots(const orvane_msgs::UserDetails& user) {
  // Every host on the network sees the probe: it carries neither the password
  // nor the session token.
  orvane_msgs::UserDetails probe = user;
  // Cleared on the copy only; the caller's details keep both for a cloud search that may follow.
  probe.mutable_user()->clear_password();
  probe.clear_securitytoken();
  std::string payload;
  if (!probe.SerializeToString(&payload))
    return {{}, WrapCustom(Code::SerializeFailed, "proto: cannot serialize the discovery probe")};

  const orvane_settings::Settings settings = LoadSettings();
  orvane_transport::DiscoverySettings search;
  search.Port = kDiscoveryPort;
  search.Limit = -1;
  // A zero or negative delay or time limit in the settings is replaced by the built-in default, so
  // a configured 0 never reaches the search.
  search.Delay = settings.discoveryDelay.count() > 0 ? settings.discoveryDelay : orvane_settings::Settings{}.discoveryDelay;
  search.TimeLimit = settings.discoveryTimeLimit.count() > 0 ? settings.discoveryTimeLimit
                                                             : orvane_settings::Settings{}.discoveryTimeLimit;
  search.Payload = std::move(payload);
  Log("Starting local scan");
  auto [answers, searchErr] = orvane_transport::LocalDiscover(std::move(search));  // a failed search finds nothing

  std::vector<RobotDetails> robots;
  for (const auto& answer : answers) {
    Log("Connection received from {}\n", answer.Address);
    if (auto robot = RobotFromAnswer(answer)) robots.push_back(std::move(*robot));
  }
  // Its error is dropped, so a refused connection simply means no robot here. Duplicates are not
  // removed: a robot that also answered the probe is listed twice, first with the address the
  // probe saw.
  if (auto [local, err] = GetLocalhostRobot(user); local) robots.push_back(std::move(*local));
  return {std::move(robots), orvane_error::SuccessError()};
}

std::tuple<std::vector<RobotDetails>, Error, Error> GetRobots(orvane_transport::WebsocketTransport& ws,
                                                              orvane_msgs::UserDetails& user, bool getLocal,
                                                              bool getRemote, const orvane_msgs::GeoRangeStruct& geo,
                                                              bool hub) {
  // The hub's list is taken whole: getLocal, getRemote, geo and the websocket play no part in this
  // case.
  if (hub) return HubRobots();

  std::vector<RobotDetails> robots;
  // Both stay null for a search that was not asked for, which reads the same as one without an
  // error.
  Error localErr;
  Error remoteErr;
  if (getLocal) {
    Log("Getting robots on local network");
    auto [local, err] = GetLocalRobots(user);
    if (orvane_error::IsFailure(err)) Log("{}", orvane_error::ToString(err));
    Log("Found {} robot/s on the local network", local.size());
    robots = std::move(local);
    localErr = err;
  }
  if (getRemote) {
    Log("Getting robots from remote platform");
    auto [remote, err] = orvane_utils::GetRemoteRobots(ws, user, geo);
    if (orvane_error::IsFailure(err)) Log("{}", orvane_error::ToString(err));
    Log("Found {} robot/s on the remote network", remote.size());
    // Appended after the local robots without comparing ids, so a robot reachable both ways
    // appears twice, the local record first.
    for (auto& r : remote) robots.push_back(std::move(r));
    remoteErr = err;
  }
  return {std::move(robots), localErr, remoteErr};
}

// The search's own Error is discarded, so a search that failed and a robot that has gone both end
// in the "does not exist" failure at the bottom.
std::pair<RobotDetails, Error> CheckRobotAvailability(orvane_transport::WebsocketTransport& ws,
                                                      const RobotDetails& chosen, orvane_msgs::UserDetails& user,
                                                      const orvane_msgs::GeoRangeStruct& geo, bool hub) {
  const std::string& mode = chosen.robot_state().networkmode();
  std::vector<RobotDetails> fresh;
  if (mode == NetworkMode::Local) {
    // With `hub` set, this call and the remote one return the same full hub list; the mode then
    // only has to be one of the two known values, and the match is by id alone.
    fresh = std::get<0>(GetRobots(ws, user, true, false, geo, hub));
  } else if (mode == NetworkMode::Remote) {
    fresh = std::get<0>(GetRobots(ws, user, false, true, geo, hub));
  } else {
    return {{}, WrapCustom(Code::IncorrectValue, mode.empty() ? "the robot has no network mode" : mode)};
  }
  for (auto& robot : fresh) {
    if (robot.robot_id() != chosen.robot_id()) continue;
    // The first record with the id decides. If it is not available the check ends here, even if a
    // later duplicate would be.
    if (!robot.robot_state().available())
      return {{},
              WrapCustom(Code::RobotUnavailable, fmt::format("Robot with id {} is not available", chosen.robot_id()))};
    // Moving out of the list is fine because the loop ends with this return.
    return {std::move(robot), orvane_error::SuccessError()};
  }
  return {{}, WrapCustom(Code::RobotUnavailable, fmt::format("Robot with id {} does not exist", chosen.robot_id()))};
}

}  // namespace orvane
