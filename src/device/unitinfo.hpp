// SPDX-License-Identifier: ISC
// The unit's identity from its first non-loopback network interface.
#pragma once

#include <cstdint>
#include <string>

namespace qz7 {

/// 48-bit hardware address of the first non-loopback interface with a non-zero one; 0 when none.
uint64_t unitMacAddress();
/// IPv4 address (first octet most significant) of the first non-loopback interface that has one; 0 when none.
uint32_t unitIPv4Address();
struct UnitAddresses {
  uint64_t mac;
  uint32_t ipv4;
};
/// Both of the above from one walk over the interfaces.
UnitAddresses unitAddresses();
/// The serial number a MAC address stands for: the low 24 bits plus the vendor prefix index times 2^24.
uint64_t serialNumberForMac(uint64_t mac);
/// The MAC address a serial number stands for (0 prefix for an unknown index).
uint64_t macForSerialNumber(uint64_t serial);
/// Six upper-case hex pairs, most significant first, separated by ':'.
std::string macAddressText(uint64_t mac);
/// "%d.%d.%d.%d", first octet most significant.
std::string ipv4AddressText(uint32_t address);

} // namespace qz7
