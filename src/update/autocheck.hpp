// The cron entry that runs the nightly automatic update check.
#pragma once

#include "qz7maintd.hpp"

#include <cstdint>
#include <string>

namespace qz7 {

/// The cron line for a unit serial number: minute and hour from its FNV-1a hash, so the units
/// of a product spread their checks over the day.
std::string autoCheckCronEntry(uint64_t serialNumber);
/// Whether the entry exists; with `set`, adds or removes it first (restarting cron on change).
/// The entry's time comes from the unit's UNIT_SERIALNO.
bool autoCheckState(QZ7maintd& app, bool set, bool enable);

} // namespace qz7
