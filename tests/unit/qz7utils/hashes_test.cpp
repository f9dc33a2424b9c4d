// SPDX-License-Identifier: ISC
// FNV-1a and CRC-32.
#include "hashes.hpp"

#include <gtest/gtest.h>

using namespace qz7;

// The definition: reflected polynomial, one bit at a time.
static uint32_t crc32BitByBit(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

TEST(Hashes, Crc32KnownValues) {
  EXPECT_EQ(0x352441C2u, crc32("abc", 3));
  EXPECT_EQ(0xCBF43926u, crc32("123456789", 9));
  EXPECT_EQ(0u, crc32("", 0));
}

TEST(Hashes, Crc32MatchesBitwiseDefinitionAndContinuesOverBlocks) {
  std::string data;
  uint32_t seed = 12345;
  for (int i = 0; i < 4099; ++i) {
    seed = seed * 1103515245u + 12345u;
    data += static_cast<char>(seed >> 16);
  }
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    ASSERT_EQ(crc32BitByBit(one), crc32(one.data(), 1)) << "byte " << b;
  }
  uint32_t whole = crc32(data.data(), data.size());
  EXPECT_EQ(crc32BitByBit(data), whole);
  for (size_t cut : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(4098), data.size()}) {
    uint32_t first = crc32(data.data(), cut);
    EXPECT_EQ(whole, crc32(data.data() + cut, data.size() - cut, first)) << "cut at " << cut;
  }
  // Three blocks in a row.
  uint32_t c = crc32(data.data(), 100);
  c = crc32(data.data() + 100, 1000, c);
  c = crc32(data.data() + 1100, data.size() - 1100, c);
  EXPECT_EQ(whole, c);
}

// The fast path works on eight bytes at a time: every length and start offset around it.
TEST(Hashes, Crc32AnyLengthAndAlignment) {
  std::string data;
  for (int i = 0; i < 64; ++i)
    data += static_cast<char>(i * 37 + 11);
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t length = 0; length + offset <= data.size(); ++length)
      ASSERT_EQ(crc32BitByBit(data.substr(offset, length)), crc32(data.data() + offset, length))
          << "offset " << offset << " length " << length;
}

TEST(Hashes, Fnv1a32) {
  EXPECT_EQ(2166136261u, fnv1a32("", 0));
  EXPECT_EQ(0xE40C292Cu, fnv1a32("a", 1));
  EXPECT_EQ(0xBF9CF968u, fnv1a32("foobar", 6));
  const unsigned char number[4] = {0x00, 0x00, 0x05, 0x39}; // 1337, most significant byte first
  EXPECT_EQ(0x96899F33u, fnv1a32(number, 4));
  // Continuing from a previous state equals hashing the concatenation.
  EXPECT_EQ(fnv1a32("foobar", 6), fnv1a32("bar", 3, fnv1a32("foo", 3)));
}
