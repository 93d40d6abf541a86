#pragma once
#include <string>
#include <string_view>

namespace orvane {

// Stores the four version strings of the process and returns the four-line
// version text.
std::string Version(std::string_view name, std::string_view clientVersion, std::string_view coreVersion,
                    std::string_view messagesVersion, std::string_view buildDate, std::string_view tags);

}  // namespace orvane
