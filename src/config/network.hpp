// "ipconfig" and "wificonfig": the wired and Wi-Fi settings, read and changed only through the
// firmware's qz7ipconf and qz7wificonf scripts.
#pragma once

#include "core/jsongateway.hpp"

namespace qz7 {

/// Without "dhcp" reports the settings; with it validates the addresses and applies them.
void ipConfigCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);
/// Without "cli" and "ap" reports the settings; with either applies what they hold.
void wifiConfigCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

} // namespace qz7
