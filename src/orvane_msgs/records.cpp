/*
 * Turns robot, user and location records into one-line log texts. The first two pass a location
 * pointer to the third, where null means absent.
 */
#include "orvane_msgs/records.h"

#include <fmt/format.h>

namespace orvane_msgs {

std::string ToString(const RobotDetails& robot) {
  // Stays null unless both the state and its location are present. The getters alone would return
  // a default location, which prints as " from ," instead of "<nil>".
  const Location* location = nullptr;
  if (robot.has_robot_state() && robot.robot_state().has_location()) location = &robot.robot_state().location();
  return fmt::format("Robot {} - {} {} robot called {} at {}", robot.robot_id(), robot.make(), robot.model(),
                     robot.name(), ToString(location));
}

std::string ToString(const UserDetails& user) {
  const Location* location = user.has_location() ? &user.location() : nullptr;
  // Without a user part the getters give the default (empty) user.
  return fmt::format("User {} - {} from {}", user.user().user_id(), user.user().name(), ToString(location));
}

std::string ToString(const Location* location) {
  if (!location) return "<nil>";
  return fmt::format("{} from {},{}", location->ip(), location->city(), location->country());
}

}  // namespace orvane_msgs
