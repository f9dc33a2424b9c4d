// The root cron table, where the nightly automatic update check is scheduled.
#pragma once

#include <string>

namespace qz7 {

struct CronTable {
  /// A line runs the tool's update check.
  bool hasAutoCheck = false;
  /// Every other non-empty line, each with its line end.
  std::string otherLines;
};

/// The table as it stands; empty when there is none or it cannot be read.
CronTable readCronTable();
/// Whether the table holds the automatic check.
bool autoCheckEnabled();

} // namespace qz7
