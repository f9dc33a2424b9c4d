// SPDX-License-Identifier: ISC
// What the command families work with: the unit's definitions, the main loop and the few
// services the tool has once per process. The application makes it; the families never see the
// application itself, nor its command line (the run modes hand them their arguments), and end
// their work through the RunEnd or JsonReply they are given, never the process itself.
#pragma once

#include "definitions/definitions.hpp"
#include "device/scriptlock.hpp"
#include "device/statusleds.hpp"
#include "device/watchdog.hpp"
#include "jsonwebclient.hpp"
#include "logger.hpp"
#include "mainloop.hpp"

#include <functional>
#include <string>

namespace qz7 {

class ToolContext {
public:
  using Done = std::function<void()>;
  using Reload = std::function<void(Done done)>;

  ToolContext(MainLoop& loop, QZ7LoggingObj& logger, const std::string& defsDir, Definitions& defs, StatusLeds& leds,
              Watchdog& watchdog, JsonWebClient& webClient, TimerTicket& timer, UpdateScriptLock& scriptLock,
              Reload reload);

  MainLoop& loop;
  /// Log lines with the application's prefix ("Application: ...").
  QZ7LoggingObj& logger;
  /// The definitions directory: empty or ending in '/'; the firmware key lives there too.
  const std::string& defsDir;
  Definitions& defs;
  StatusLeds& leds;
  Watchdog& watchdog;
  /// The one client for the update server, component downloads and web requests.
  JsonWebClient& webClient;
  /// The application's timer: timeouts and delayed endings of the modes.
  TimerTicket& timer;
  UpdateScriptLock& scriptLock;

  /// Empties the definitions and loads them anew (an update script asked for the unit to be
  /// identified again); `done` runs when loading is complete.
  void reloadDefinitions(Done done) { reload_(std::move(done)); }

  /// Puts the status LEDs on the pins PLATFORM_RED_LED and PLATFORM_GREEN_LED name (where they
  /// are defined) and switches both steadily on.
  void setUpStatusLeds();

  /// The firmware's public key, which verifies downloaded components.
  std::string firmwareKeyPath() const { return defsDir + "qz7fwkey.pem"; }

private:
  Reload reload_;
};

} // namespace qz7
