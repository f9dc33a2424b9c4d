// Gateways without a battery-backed clock start with a date in the past: every server
// certificate then looks not yet valid and each HTTPS request fails. A clock earlier than the
// time this program was built is certainly wrong, and the failure can say so.
#pragma once

#include <cstdint>
#include <string>

namespace qz7 {

/// When this program was built, in Unix seconds: SOURCE_DATE_EPOCH or the sources' last
/// commit, as the build recorded them.
int64_t buildTime();

/// For a clock reading `unixNow` before buildTime(): the text that says so and how to set the
/// time; empty otherwise.
std::string clockBeforeBuildText(int64_t unixNow);

} // namespace qz7
