#include "device/unitinfo.hpp"

#include "utils.hpp"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qz7 {

namespace {

struct PrefixIndex {
  uint32_t prefix;
  uint64_t index;
};
// Vendor prefixes of our units; every other prefix counts as index 42.
constexpr PrefixIndex prefixes[] = {{0x00409D, 1}, {0xB827EB, 2}, {0x40A36B, 3}};
constexpr uint64_t otherPrefixIndex = 42;

// Walks the interfaces by index; `probe` returns a non-zero value to stop with it.
// Missing indexes are skipped up to 20; a missing one above 20 or any other failure ends the scan.
template <class Probe> uint64_t scanInterfaces(Probe probe) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 0;
  uint64_t result = 0;
  for (unsigned index = 1;; index++) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    if (!if_indextoname(index, ifr.ifr_name)) {
      if (errno == ENXIO && index <= 20) continue;
      break;
    }
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) break;
    if (ifr.ifr_flags & IFF_LOOPBACK) continue;
    int state = probe(sock, ifr, result);
    if (state < 0 || result != 0) break;
  }
  close(sock);
  return result;
}

} // namespace

uint64_t unitMacAddress() {
  return scanInterfaces([](int sock, struct ifreq& ifr, uint64_t& result) {
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) < 0) return -1;
    for (int i = 0; i < 6; i++) result = (result << 8) | static_cast<uint8_t>(ifr.ifr_hwaddr.sa_data[i]);
    return 0;
  });
}

uint32_t unitIPv4Address() {
  return static_cast<uint32_t>(scanInterfaces([](int sock, struct ifreq& ifr, uint64_t& result) {
    if (ioctl(sock, SIOCGIFADDR, &ifr) < 0) {
      // An interface without an IPv4 address has none to give; look at the next one.
      return errno == EADDRNOTAVAIL ? 0 : -1;
    }
    result = ntohl(reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr);
    return 0;
  }));
}

uint64_t serialNumberForMac(uint64_t mac) {
  uint64_t index = otherPrefixIndex;
  for (const auto& p : prefixes) {
    if ((mac >> 24) == p.prefix) index = p.index;
  }
  return (mac & 0xFFFFFF) + (index << 24);
}

uint64_t macForSerialNumber(uint64_t serial) {
  uint64_t index = serial >> 24;
  uint64_t prefix = 0;
  for (const auto& p : prefixes) {
    if (index == p.index) prefix = p.prefix;
  }
  return (prefix << 24) + (serial & 0xFFFFFF);
}

std::string macAddressText(uint64_t mac) {
  return stringFormat("%02X:%02X:%02X:%02X:%02X:%02X", unsigned(mac >> 40) & 0xFF, unsigned(mac >> 32) & 0xFF,
                      unsigned(mac >> 24) & 0xFF, unsigned(mac >> 16) & 0xFF, unsigned(mac >> 8) & 0xFF,
                      unsigned(mac) & 0xFF);
}

std::string ipv4AddressText(uint32_t address) {
  return stringFormat("%d.%d.%d.%d", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                      address & 0xFF);
}

} // namespace qz7
