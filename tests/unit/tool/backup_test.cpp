// SPDX-License-Identifier: ISC
// The firmware version number of a backup's comparison.
#include "config/backup.hpp"

#include <gtest/gtest.h>

using namespace qz7;

TEST(FirmwareVersion, NumberWithoutCarry) {
  struct {
    const char* version;
    int64_t number;
  } cases[] = {
      {"1.2.3", 10203000},
      {"4.5.1.7", 40501007},
      {"2", 20000000},
      {"", 0},
      {"1.100", 20000000},
      {"1.2.3.4.5", 10203004},
      {"a.b", 0},
      {"1.-2", 9800000},
      {"10.0.0.999", 100000999},
      {"1..3", 10003000},
      // A part beyond int is the nearest int on every C library: atoi's wrap made 4294967297 a 1.
      {"4294967297", 21474836470000000},
      {"99999999999.1", 21474836470100000},
      {"1.-99999999999999999999", -214748354800000},
      {" +7.\t8", 70800000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(firmwareVersionNumber(c.version), c.number);
  }
  EXPECT_LT(firmwareVersionNumber("1.9"), firmwareVersionNumber("1.10")) << "parts compare as numbers";
}
