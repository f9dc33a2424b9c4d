// The --networktime mode: one NTP request, the server's transmit time printed for `date -s`.
#pragma once

#include "core/context.hpp"

#include <string>

namespace qz7 {

/// Asks `server` for the time; ends the program with 0 after printing it, 1 on failure.
void queryNetworkTime(ToolContext& ctx, const std::string& server);

} // namespace qz7
