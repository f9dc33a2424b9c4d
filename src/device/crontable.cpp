#include "device/crontable.hpp"

#include "device/paths.hpp"
#include "files.hpp"
#include "strings.hpp"

namespace qz7 {

CronTable readCronTable() {
  CronTable t;
  std::string table;
  if (!Error::isOK(readFile(device::sys::cronTable, table))) return t;
  const char* cursor = table.c_str();
  std::string line;
  while (nextPart(cursor, line, '\n')) {
    if (line.find("qz7maintd --checkforupdate") != std::string::npos) {
      t.hasAutoCheck = true;
    } else if (!line.empty()) {
      t.otherLines += line;
      t.otherLines += '\n';
    }
  }
  return t;
}

bool autoCheckEnabled() {
  return readCronTable().hasAutoCheck;
}

} // namespace qz7
