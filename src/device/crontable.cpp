// SPDX-License-Identifier: ISC
#include "device/crontable.hpp"

#include "files.hpp"

#include <string_view>

namespace qz7 {

Result<CronTable> readCronTable(const std::string& path) {
  std::string table;
  ErrorPtr read = readFile(path, table);
  if (!Error::isOK(read)) return read;
  CronTable t;
  // Split on the whole text: a NUL is a byte of its line like any other, and what follows it is
  // other jobs of root's that a switch of the check must not drop.
  for (size_t at = 0; at < table.size();) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    std::string_view line(table.data() + at, end - at);
    if (line.find("qz7maintd --checkforupdate") != std::string_view::npos) {
      t.hasAutoCheck = true;
    } else if (!line.empty()) {
      t.otherLines.append(line.data(), line.size());
      t.otherLines += '\n';
    }
    at = end + 1;
  }
  return t;
}

bool autoCheckEnabled(const std::string& path) {
  Result<CronTable> table = readCronTable(path);
  return table.ok() && table->hasAutoCheck;
}

Result<bool> switchAutoCheck(const std::string& path, bool enable, const std::string& entry) {
  // No table is an empty one: enabling then makes it.
  CronTable table = readCronTable(path).valueOr(CronTable());
  if (enable == table.hasAutoCheck) return false;
  std::string text = table.otherLines;
  if (enable) text += entry;
  // Atomic: cron may read the table at any moment, and a power cut must not leave half of it.
  ErrorPtr written = replaceFile(path, text, 0600);
  if (!Error::isOK(written)) return written;
  return true;
}

} // namespace qz7
