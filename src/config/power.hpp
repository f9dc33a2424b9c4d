// "restart", "poweroff" and the factory reset ("factoryreset", --factoryreset): the device as a
// whole, with the status LEDs showing that it is going down.
#pragma once

#include "jsongateway.hpp"

namespace qz7 {

/// Stop the firmware's services, sync and reboot, not waited for; answers at once.
ErrorPtr restartCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                        JsonObjectPtr& answer);
/// As restartCommand, switching the device off.
ErrorPtr powerOffCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                         JsonObjectPtr& answer);
/// factoryReset with "mode" 1..3; there is no answer when the reset runs.
ErrorPtr factoryResetCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                             JsonObjectPtr& answer);

/// Runs the factory reset script with `mode` (passed on unchecked) and ends the program with
/// status 1 and the red LED on when it returns.
void factoryReset(QZ7maintd& app, int mode);

} // namespace qz7
