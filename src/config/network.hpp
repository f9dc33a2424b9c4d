// "ipconfig" and "wificonfig": the wired and Wi-Fi settings, read and changed only through the
// firmware's qz7ipconf and qz7wificonf scripts.
#pragma once

#include "jsongateway.hpp"

namespace qz7 {

/// Without "dhcp" reports the settings; with it validates the addresses and applies them.
ErrorPtr ipConfigCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                         JsonObjectPtr& answer);
/// Without "cli" and "ap" reports the settings; with either applies what they hold.
ErrorPtr wifiConfigCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                           JsonObjectPtr& answer);

} // namespace qz7
