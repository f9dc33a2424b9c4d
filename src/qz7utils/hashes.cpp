// SPDX-License-Identifier: ISC
#include "hashes.hpp"

namespace qz7 {

uint32_t fnv1a32(const void* data, size_t length, uint32_t hash) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    hash ^= p[i];
    hash *= 16777619u;
  }
  return hash;
}

namespace {
// Tables for the reflected polynomial, eight bytes per step ("slicing by 8"): the same result as
// the bit-by-bit definition, several times faster, which matters for the read-back of large
// downloads. entries[0] is the classic byte table; entries[k][b] is the CRC state after byte b
// followed by k zero bytes.
struct Crc32Tables {
  uint32_t entries[8][256] = {};
  constexpr Crc32Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit)
        c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
      entries[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
      for (uint32_t i = 0; i < 256; ++i)
        entries[k][i] = (entries[k - 1][i] >> 8) ^ entries[0][entries[k - 1][i] & 0xFFu];
  }
};
constexpr Crc32Tables crcTables;

inline uint32_t littleEndian32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
} // namespace

uint32_t crc32(const void* data, size_t length, uint32_t previous) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const auto& t = crcTables.entries;
  uint32_t crc = ~previous;
  for (; length >= 8; p += 8, length -= 8) {
    uint32_t low = crc ^ littleEndian32(p);
    uint32_t high = littleEndian32(p + 4);
    crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
          t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^ t[1][(high >> 16) & 0xFFu] ^ t[0][high >> 24];
  }
  for (; length > 0; ++p, --length)
    crc = t[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

} // namespace qz7
