#include "update/autocheck.hpp"

#include "utils.hpp"

#include <cstdlib>

namespace qz7 {

static const char* const cronTable = "/etc/crontabs/root";

std::string autoCheckCronEntry(uint64_t serialNumber) {
  uint32_t s = static_cast<uint32_t>(serialNumber);
  uint8_t bytes[4] = {uint8_t(s >> 24), uint8_t(s >> 16), uint8_t(s >> 8), uint8_t(s)};
  uint32_t m = fnv1a32(bytes, 4) % 1440;
  return stringFormat("%u %u * * * qz7maintd --checkforupdate --autocheck\n", m % 60, m / 60);
}

bool autoCheckState(QZ7maintd& app, bool set, bool enable) {
  std::string table, kept;
  bool found = false;
  if (Error::isOK(readFile(cronTable, table))) {
    const char* cursor = table.c_str();
    std::string line;
    while (nextPart(cursor, line, '\n')) {
      if (line.find("qz7maintd --checkforupdate") != std::string::npos) {
        found = true;
      } else if (!line.empty()) {
        kept += line;
        kept += '\n';
      }
    }
  }
  if (!set || enable == found) return found;
  if (enable) kept += autoCheckCronEntry(strtoull(app.definitionText("UNIT_SERIALNO").c_str(), nullptr, 10));
  // Atomic: cron may read the table at any moment, and a power cut must not leave half of it.
  if (!Error::isOK(replaceFile(cronTable, kept, 0600))) return found;
  app.loop().fork_and_shell(ExecCallback(), "/etc/init.d/cron restart >/dev/null 2>&1", false, nullptr, 0);
  return enable;
}

} // namespace qz7
