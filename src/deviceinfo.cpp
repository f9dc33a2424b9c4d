// The human-readable device summary for an administrator at the shell.
#include "qz7maintd.hpp"

#include <cstdio>

namespace qz7 {

// Reads the definitions map alone, so it has to run after loadDefinitions has finished, as it does
// from runSelectedMode.
void QZ7maintd::printDeviceInfo() {
  auto d = [this](const char* name) { return definitionText(name); };
  printf("Model       : %s\n", d("PRODUCT_MODEL").c_str());
  printf("Variant     : %s\n", d("PRODUCT_VARIANT").c_str());
  printf("Producer    : %s\n", d("PRODUCER").c_str());
  printf("GTIN        : %s\n", d("PRODUCT_GTIN").c_str());
  printf("Serial      : %s\n", d("UNIT_SERIALNO").c_str());
  printf("Platform    : %s\n", d("PLATFORM_NAME").c_str());
  printf("OS          : %s\n", d("PLATFORM_OS_IDENTIFIER").c_str());
  // Version 1.2 from feed prod prints as 1.2_prod.
  printf("Firmware    : %s_%s\n", d("FIRMWARE_VERSION").c_str(), d("FIRMWARE_FEED").c_str());
  printf("hostname    : %s\n", d("UNIT_HOSTNAME").c_str());
  printf("IPv4        : %s\n", d("STATUS_IPV4").c_str());
  // Empties the stdio buffer before the exit is requested, so the output doesn't depend on how
  // exitWith ends the program.
  fflush(stdout);
  exitWith(0);
}

} // namespace qz7
