#pragma once
#include <string>

namespace capi {
// The client's version text; also publishes the process's version strings.
std::string Version();
}
