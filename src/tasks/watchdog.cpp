// SPDX-License-Identifier: ISC
#include "tasks/watchdog.hpp"

#include "logger.hpp"

#include <cstdio>
#include <cstring>

namespace qz7 {

void runWatchdogMode(Watchdog& watchdog, const char* argument) {
  // A no-break space (UTF-8) after the colon.
  LOG(LOG_DEBUG,
      "requested:\xC2\xA0"
      "watchdog %s",
      argument);
  if (strcmp(argument, "T") == 0) {
    watchdog.watchdog_keepalive();
    return;
  }
  int seconds = 0;
  if (sscanf(argument, "%d", &seconds) != 1) seconds = 0;
  // The mode ends with status 0 whatever happened: a failure shows in the log alone.
  watchdog.arm(seconds).ignore();
}

} // namespace qz7
