// SPDX-License-Identifier: ISC
// The cron entry that runs the nightly automatic update check.
#pragma once

#include "core/context.hpp"

#include <cstdint>
#include <string>

namespace qz7 {

/// The cron line for a unit serial number: minute and hour from its FNV-1a hash, so the units
/// of a product spread their checks over the day.
std::string autoCheckCronEntry(uint64_t serialNumber);
/// Adds the entry for the unit's UNIT_SERIALNO or removes it, restarting cron on a change.
/// An error when the table could not be written (it then stays as it was).
ErrorPtr setAutoCheck(ToolContext& ctx, bool enable);

} // namespace qz7
