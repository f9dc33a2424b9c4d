// SPDX-License-Identifier: ISC
// "tzconfig": the device's time zone, set by zone name through uci and reported back.
#pragma once

#include "core/jsongateway.hpp"

namespace qz7 {

/// The POSIX TZ string of a zone name (exact, case-sensitive), or null when the table lacks it.
const char* tzStringForZone(const std::string& zoneName);

/// With "timezonename": sets zone name and TZ string; without: reports the configured zone name.
void timeZoneCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

} // namespace qz7
