// SPDX-License-Identifier: ISC
// Kite names and the unit a --kitefor argument names. The expected names were computed
// independently (SHA-1 over the namespace and the name text, as the tunnel's tools do).
#include "config/remoteaccess.hpp"

#include <gtest/gtest.h>

using namespace qz7;

TEST(SerialNumber, KiteForTakesAnAddressOrASerial) {
  // Twelve characters or more are an address, fewer a serial number.
  EXPECT_EQ(kiteForMacAddress("16777217"), 0x00409D000001u);
  EXPECT_EQ(kiteForMacAddress("00:40:9d:00:00:01"), 0x00409D000001u);
  EXPECT_EQ(kiteForMacAddress("00409D000001"), 0x00409D000001u);
  EXPECT_EQ(kiteForMacAddress("17970262"), 0x00409D123456u);
}

TEST(KiteName, KnownNames) {
  struct {
    const char* product;
    uint64_t mac;
    uint64_t expiry;
    const char* name;
  } cases[] = {
      // the name text pads the address with blanks to twelve places ("%12llX")
      {"generic", 0x00409D123456, 0, "313c1b74db535a9280b82c75eb33cb7e00"},
      {"hc3", 0x00409D123456, 1766332800, "8c64b29ec7585dc58024ce4dc493f5d500"},
      {"generic", 0, 0, "d9eafb5b3675533dc009dee7ef5e587200"},
      {"hc2", 0xB827EB000001, 0, "89bdfb89d7d45bbac03fa4086fab4ce600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> name = kiteName(c.product, c.mac, c.expiry);
    ASSERT_TRUE(name) << Error::textOf(name.error());
    EXPECT_EQ(*name, c.name);
  }
}
