#include "device/crontable.hpp"

#include "device/paths.hpp"
#include "files.hpp"

#include <string_view>

namespace qz7 {

CronTable readCronTable() {
  CronTable t;
  std::string table;
  if (!Error::isOK(readFile(device::sys::cronTable, table))) return t;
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

bool autoCheckEnabled() {
  return readCronTable().hasAutoCheck;
}

} // namespace qz7
