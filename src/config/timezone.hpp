// "tzconfig": the device's time zone, set by zone name through uci and reported back.
#pragma once

#include "jsongateway.hpp"

namespace qz7 {

/// The POSIX TZ string of a zone name (exact, case-sensitive), or null when the table lacks it.
const char* tzStringForZone(const std::string& zoneName);

/// With "timezonename": sets zone name and TZ string; without: reports the configured zone name.
ErrorPtr timeZoneCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                         JsonObjectPtr& answer);

} // namespace qz7
