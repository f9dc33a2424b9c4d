// SPDX-License-Identifier: ISC
#include "device/unitinfo.hpp"

#include "strings.hpp"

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

// Walks the interfaces by index on one socket and hands each non-loopback one to `probe`, which
// returns true once it has all it wants. Missing indexes are skipped up to 20; a missing one
// above 20 or any other failure ends the scan.
template <class Probe> void scanInterfaces(Probe probe) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return;
  for (unsigned index = 1;; index++) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_ifindex = static_cast<int>(index);
    // What if_indextoname asks, but on our socket: it opens one of its own for every index.
    if (ioctl(sock, SIOCGIFNAME, &ifr) < 0) {
      if (errno == ENODEV && index <= 20) continue;
      break;
    }
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) break;
    if (ifr.ifr_flags & IFF_LOOPBACK) continue;
    if (probe(sock, ifr)) break;
  }
  close(sock);
}

// One search each; done when found or when the search has to give up (`value` then stays 0).
struct MacSearch {
  uint64_t value = 0;
  bool done = false;
  void probe(int sock, struct ifreq ifr) {
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) < 0) {
      done = true;
      return;
    }
    for (int i = 0; i < 6; i++)
      value = (value << 8) | static_cast<uint8_t>(ifr.ifr_hwaddr.sa_data[i]);
    done = value != 0;
  }
};

struct IPv4Search {
  uint32_t value = 0;
  bool done = false;
  void probe(int sock, struct ifreq ifr) {
    if (ioctl(sock, SIOCGIFADDR, &ifr) < 0) {
      // An interface without an IPv4 address has none to give; look at the next one.
      done = errno != EADDRNOTAVAIL;
      return;
    }
    value = ntohl(reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr)->sin_addr.s_addr);
    done = value != 0;
  }
};

} // namespace

uint64_t unitMacAddress() {
  MacSearch mac;
  scanInterfaces([&](int sock, const struct ifreq& ifr) {
    mac.probe(sock, ifr);
    return mac.done;
  });
  return mac.value;
}

uint32_t unitIPv4Address() {
  IPv4Search ipv4;
  scanInterfaces([&](int sock, const struct ifreq& ifr) {
    ipv4.probe(sock, ifr);
    return ipv4.done;
  });
  return ipv4.value;
}

UnitAddresses unitAddresses() {
  MacSearch mac;
  IPv4Search ipv4;
  scanInterfaces([&](int sock, const struct ifreq& ifr) {
    if (!mac.done) mac.probe(sock, ifr);
    if (!ipv4.done) ipv4.probe(sock, ifr);
    return mac.done && ipv4.done;
  });
  return {mac.value, ipv4.value};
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
