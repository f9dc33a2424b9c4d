// SPDX-License-Identifier: ISC
// The unit's identity for scripts (--defs), administrators (--deviceinfo) and the web UI
// ("devinfo").
#pragma once

#include "core/jsongateway.hpp"

namespace qz7 {

/// --defs: every definition as a shell assignment, NAME='value', in name order; ends with 0.
void printDefinitions(ToolContext& ctx, RunEnd run);
/// --deviceinfo: the ten summary lines; ends with 0.
void printDeviceInfo(ToolContext& ctx, RunEnd run);
/// "devinfo": every definition, then "timetick", "localtimetick" and "uptime".
void deviceInfoCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

} // namespace qz7
