// The package is header-only; this unit keeps the header compiling on its own.
#include "orvane_common/client_type.h"

static_assert(orvane_common::ClientTypeUser == 2 && orvane_common::ClientTypeRobot == 1);
