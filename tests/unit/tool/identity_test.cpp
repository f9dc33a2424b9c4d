// The unit's identity in its other forms: serial numbers and MAC addresses both ways, kite
// names, and the firmware version number of a backup's comparison. The expected names were
// computed independently (SHA-1 over the namespace and the name text, as the tunnel's tools do).
#include "config/backup.hpp"
#include "config/remoteaccess.hpp"
#include "device/unitinfo.hpp"

#include <gtest/gtest.h>

using namespace qz7;

TEST(SerialNumber, VendorPrefixesBothWays) {
  struct {
    uint64_t mac;
    uint64_t serial;
    uint64_t macBack; // the address the serial stands for
  } cases[] = {
      {0x00409D123456, 17970262, 0x00409D123456},       // index 1
      {0xB827EB000001, 33554433, 0xB827EB000001},       // index 2
      {0x40A36BFFFFFF, 67108863, 0x40A36BFFFFFF},       // index 3
      {0x112233445566, 709121382, 0x000000445566},      // any other prefix: 42, which names none back
      {0, 704643072, 0},                                // no interface
      {0x00409E000000, (42ull << 24), 0},               // one off a known prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(macAddressText(c.mac));
    EXPECT_EQ(serialNumberForMac(c.mac), c.serial);
    EXPECT_EQ(macForSerialNumber(c.serial), c.macBack);
  }
}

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
    EXPECT_EQ(kiteName(c.product, c.mac, c.expiry), c.name);
  }
}

TEST(FirmwareVersion, NumberWithoutCarry) {
  struct {
    const char* version;
    int64_t number;
  } cases[] = {
      {"1.2.3", 10203000},   {"4.5.1.7", 40501007}, {"2", 20000000},    {"", 0},
      {"1.100", 20000000},   {"1.2.3.4.5", 10203004}, {"a.b", 0},       {"1.-2", 9800000},
      {"10.0.0.999", 100000999}, {"1..3", 10003000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(firmwareVersionNumber(c.version), c.number);
  }
  EXPECT_LT(firmwareVersionNumber("1.9"), firmwareVersionNumber("1.10")) << "parts compare as numbers";
}
