// SPDX-License-Identifier: ISC
// The root cron table, where the nightly automatic update check is scheduled. Its path comes
// from the caller: the tool's is device::sys::cronTable.
#pragma once

#include "result.hpp"

#include <string>

namespace qz7 {

struct CronTable {
  /// A line runs the tool's update check.
  bool hasAutoCheck = false;
  /// Every other non-empty line, each with its line end.
  std::string otherLines;
};

/// The table at `path` as it stands; the error when it cannot be read (a missing one too).
Result<CronTable> readCronTable(const std::string& path);
/// Whether the table at `path` holds the automatic check (not when there is no table).
bool autoCheckEnabled(const std::string& path);
/// Switches the check in the table at `path`: appends `entry` (with its line end) when enabling,
/// drops every line of the check when disabling, and drops empty lines on the way. The table is
/// replaced only when that changes whether it holds the check. Returns whether it was replaced,
/// or the error that kept it as it was.
Result<bool> switchAutoCheck(const std::string& path, bool enable, const std::string& entry);

} // namespace qz7
