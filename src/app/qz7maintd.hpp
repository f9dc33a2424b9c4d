// SPDX-License-Identifier: ISC
// The application: the command line, the choice of the run mode, and the state the command
// families share (the definitions and the services of the context). What each mode and command
// does lives with its family (config/, update/, tasks/).
#pragma once

#include "application.hpp"
#include "core/context.hpp"
#include "definitions/definitions.hpp"
#include "device/paths.hpp"
#include "device/scriptlock.hpp"
#include "device/statusleds.hpp"
#include "device/watchdog.hpp"
#include "jsonwebclient.hpp"

#include <functional>
#include <string>

namespace qz7 {

class QZ7maintd : public CmdLineApp {
  std::string defsDir_ = device::sys::defaultDefinitionsDir;
  Definitions defs_;
  StatusLeds leds_;
  Watchdog watchdog_;
  JsonWebClientPtr webClient_;
  TimerTicket timer_;
  UpdateScriptLock scriptLock_;
  ToolContext context_;

public:
  QZ7maintd();
  int mainEntry(int argc, char** argv) override;
  /// Starts the selected run mode, after loading the definitions when it needs them.
  void startup() override;

  /// Empties the definitions and loads them again; `done` runs when loading is complete.
  void loadDefinitions(std::function<void()> done);
  const Definitions& definitions() const { return defs_; }
  ToolContext& context() { return context_; }
};

} // namespace qz7
