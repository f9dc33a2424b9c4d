// SPDX-License-Identifier: ISC
#include "core/context.hpp"

#include "definitions/keys.hpp"

namespace qz7 {

ToolContext::ToolContext(MainLoop& loop, QZ7LoggingObj& logger, const std::string& defsDir, Definitions& defs,
                         StatusLeds& leds, Watchdog& watchdog, JsonWebClient& webClient, TimerTicket& timer,
                         UpdateScriptLock& scriptLock, Reload reload)
    : loop(loop), logger(logger), defsDir(defsDir), defs(defs), leds(leds), watchdog(watchdog), webClient(webClient),
      timer(timer), scriptLock(scriptLock), reload_(std::move(reload)) {}

void ToolContext::setUpStatusLeds() {
  std::string red, green;
  bool haveRed = defs.definition(def::PLATFORM_RED_LED, red);
  bool haveGreen = defs.definition(def::PLATFORM_GREEN_LED, green);
  // Null, not an empty name, marks an undefined LED.
  leds.setUp(haveRed ? red.c_str() : nullptr, haveGreen ? green.c_str() : nullptr);
}

} // namespace qz7
