/*
 * Passes four version and build strings to VersionSet, then returns them with the program's name
 * and tags as a text banner.
 */
#include "orvane/gui_functions.h"

#include <fmt/format.h>

#include "orvane_msgs/version.h"

namespace orvane {

std::string Version(std::string_view name, std::string_view clientVersion, std::string_view coreVersion,
                    std::string_view messagesVersion, std::string_view buildDate, std::string_view tags) {
  orvane_msgs::VersionSet(clientVersion, coreVersion, messagesVersion, buildDate);
  // Names are padded to 20 characters so the versions line up; a longer name is not cut.
  return fmt::format(
      "{:<20} version {} \n"
      "{:<20} version {}\n"
      "Built with QoxMessages {} on {} with tags \"{}\" \n"
      "Copyright (c) Qox Robotics. All rights reserved.\n",
      name, clientVersion, "QOX Core", coreVersion, messagesVersion, buildDate, tags);
}

}  // namespace orvane
