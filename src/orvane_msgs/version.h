#pragma once
// Build version texts shared by the whole process. All four read "undefined"
// until the host asks for the version text, which sets them together.

#include <string>
#include <string_view>

namespace orvane_msgs {

// Each returns a copy, so a reader never sees a text being replaced.
std::string BuildClientVersion();
std::string BuildCoreVersion();
std::string BuildMessagesVersion();
std::string BuildDate();

// Replaces all four at once; safe while other threads read them.
void VersionSet(std::string_view clientVersion, std::string_view coreVersion,
                std::string_view messagesVersion, std::string_view buildDate);

}  // namespace orvane_msgs
