// SPDX-License-Identifier: ISC
// Gateways without a battery-backed clock start with a date in the past: every server
// certificate then looks not yet valid and each HTTPS request fails. A clock earlier than the
// time this program was built is certainly wrong, and the failure can say so.
#pragma once

#include "error.hpp"

#include <cstdint>

namespace qz7 {

/// When this program was built, in Unix seconds: SOURCE_DATE_EPOCH or the sources' last
/// commit, as the build recorded them.
int64_t buildTime();

/// A clock reading `unixNow` before buildTime() is wrong: the error says so and how to set the
/// time. No error otherwise.
ErrorPtr checkClockAfterBuild(int64_t unixNow);

} // namespace qz7
