// SPDX-License-Identifier: ISC
// The firmware upgrade: check, stop services, fetch and verify the update script, run it in
// its phases, show progress and outcome on the LEDs and report failures to the server.
#pragma once

#include "core/jsongateway.hpp"

namespace qz7 {

struct UpgradeStart {
  /// Started by the nightly check (told to the server).
  bool autocheck = false;
  /// The caller has stopped some of the services already.
  bool servicesStopped = false;
  /// The update script's download shows its progress line (where ProgressLine::wanted()).
  bool showProgress = false;
};

/// The --firmwareupgrade mode; ends `run` (or keeps the program running in the fatal state).
void startUpgrade(ToolContext& ctx, const UpgradeStart& start, RunEnd run);

/// JSON "firmwareupgrade": answers at once, the upgrade goes on in a detached child process.
void firmwareUpgradeCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

} // namespace qz7
