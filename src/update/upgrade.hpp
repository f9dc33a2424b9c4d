// The firmware upgrade: check, stop services, fetch and verify the update script, run it in
// its phases, show progress and outcome on the LEDs and report failures to the server.
#pragma once

#include "core/jsongateway.hpp"

namespace qz7 {

/// The --firmwareupgrade mode; ends the program itself (or keeps it running in the fatal state).
/// `servicesStopped`: the caller has stopped some of the services already.
void startUpgrade(ToolContext& ctx, bool autocheck, bool servicesStopped = false);

/// JSON "firmwareupgrade": answers at once, the upgrade goes on in a detached child process.
void firmwareUpgradeCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

} // namespace qz7
