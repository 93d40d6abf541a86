#pragma once
// Kind of sender stamped into every signalling message.

#include <cstdint>

namespace orvane_common {

// Carried as a plain unsigned number on the wire (OrvaneMessage.ClientType), so
// peers may send values outside the two below; keep it a number, not an enum.
using ClientTypeEnum = uint32_t;

inline constexpr ClientTypeEnum ClientTypeRobot = 1;
inline constexpr ClientTypeEnum ClientTypeUser = 2;

}  // namespace orvane_common
