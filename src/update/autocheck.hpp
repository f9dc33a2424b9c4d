// The cron entry that runs the nightly automatic update check.
#pragma once

#include "mainloop.hpp"

#include <cstdint>
#include <string>

namespace qz7 {

/// The cron line for a unit serial number: minute and hour from its FNV-1a hash.
std::string autoCheckCronEntry(uint64_t serialNumber);
/// Whether the entry exists; with `set`, adds or removes it first (restarting cron on change).
bool autoCheckState(MainLoop& loop, bool set, bool enable, uint64_t serialNumber = 0);

} // namespace qz7
