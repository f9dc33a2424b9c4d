// SPDX-License-Identifier: ISC
// "ipconfig" and "wificonfig": the wired and Wi-Fi settings, read and changed only through the
// firmware's qz7ipconf and qz7wificonf scripts.
#pragma once

#include "core/jsongateway.hpp"
#include "result.hpp"

#include <string>

namespace qz7 {

/// The command line of "ipconfig"'s set form ("dhcp" given): one qz7ipconf call per setting, then
/// the commit. Logged as it is even when invalid: an address it checks is no IPv4 address, and
/// the line must not run.
struct IpConfigCommandLine {
  std::string commands;
  bool valid;
};
IpConfigCommandLine ipConfigCommandLine(const JsonObjectPtr& data);

/// Whether "wificonfig" has its set form: "cli" or "ap" holds an object.
bool isWifiSetForm(const JsonObjectPtr& data);
struct WifiCommandLine {
  std::string commands;
  /// The same with every passphrase masked.
  std::string logged;
};
/// The command line of "wificonfig"'s set form: one qz7wificonf call per setting, then the
/// commit; the error when a value holds a NUL (a shell word would end there).
Result<WifiCommandLine> wifiConfigCommandLine(const JsonObjectPtr& data);

/// Without "dhcp" reports the settings; with it validates the addresses and applies them.
void ipConfigCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);
/// Without "cli" and "ap" reports the settings; with either applies what they hold.
void wifiConfigCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

} // namespace qz7
