// The firmware upgrade: check, stop services, fetch and verify the update script, run it in
// its phases, show progress and outcome on the LEDs and report failures to the server.
#pragma once

#include "jsongateway.hpp"
#include "qz7maintd.hpp"

namespace qz7 {

/// The --firmwareupgrade mode; ends the program itself (or keeps it running in the fatal state).
void startUpgrade(QZ7maintd_int& app, bool autocheck);

/// JSON "firmwareupgrade": answers at once, the upgrade goes on in a detached child process.
ErrorPtr firmwareUpgradeCommand(QZ7maintd_int& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                                JsonObjectPtr& answer);

} // namespace qz7
