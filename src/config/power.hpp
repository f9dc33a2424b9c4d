// SPDX-License-Identifier: ISC
// "restart", "poweroff" and the factory reset ("factoryreset", --factoryreset): the device as a
// whole, with the status LEDs showing that it is going down.
#pragma once

#include "core/jsongateway.hpp"

namespace qz7 {

/// Stop the firmware's services, sync and reboot, not waited for; answers at once.
void restartCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);
/// As restartCommand, switching the device off.
void powerOffCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);
/// factoryReset with "mode" 1..3; there is no answer when the reset runs.
void factoryResetCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

/// Runs the factory reset script with `mode` (passed on unchecked); when it returns, the red LED
/// is on and the program ends with status 1, without an answer.
void factoryReset(ToolContext& ctx, int mode, JsonReply reply);

} // namespace qz7
