// SPDX-License-Identifier: ISC
// Checksums: FNV-1a and CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qz7 {

uint32_t fnv1a32(const void* data, size_t length, uint32_t hash = 2166136261u);
/// CRC-32 of IEEE 802.3; pass the previous result to continue over further blocks.
uint32_t crc32(const void* data, size_t length, uint32_t previous = 0);

} // namespace qz7
