// SPDX-License-Identifier: ISC
// Serial numbers and MAC addresses, both ways.
#include "device/unitinfo.hpp"

#include <gtest/gtest.h>

using namespace qz7;

TEST(SerialNumber, VendorPrefixesBothWays) {
  struct {
    uint64_t mac;
    uint64_t serial;
    uint64_t macBack; // the address the serial stands for
  } cases[] = {
      {0x00409D123456, 17970262, 0x00409D123456},  // index 1
      {0xB827EB000001, 33554433, 0xB827EB000001},  // index 2
      {0x40A36BFFFFFF, 67108863, 0x40A36BFFFFFF},  // index 3
      {0x112233445566, 709121382, 0x000000445566}, // any other prefix: 42, which names none back
      {0, 704643072, 0},                           // no interface
      {0x00409E000000, (42ull << 24), 0},          // one off a known prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(macAddressText(c.mac));
    EXPECT_EQ(serialNumberForMac(c.mac), c.serial);
    EXPECT_EQ(macForSerialNumber(c.serial), c.macBack);
  }
}
