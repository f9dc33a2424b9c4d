// SPDX-License-Identifier: ISC
// The --watchdog run mode.
#pragma once

#include "device/watchdog.hpp"

namespace qz7 {

/// "T" only feeds the device; anything else arms it with the leading decimal integer (0, which
/// disarms, when there is none). The caller ends the program with 0 whatever the device did.
void runWatchdogMode(Watchdog& watchdog, const char* argument);

} // namespace qz7
