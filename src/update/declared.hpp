// SPDX-License-Identifier: ISC
// What a component answer declares in its headers: length, CRC-32, signature and the validator
// a retry ties its range to.
//
// Sizes are 64-bit throughout: on the 32-bit target a size_t count or a "%zu" parse of
// "Content-Length" would wrap at 4 GiB and let a huge body pass as a small one.
#pragma once

#include "httpcomm.hpp"

#include <cstdint>
#include <string>

namespace qz7 {

/// A decimal header value as "%u"/"%zu" would read it (leading white space, then digits;
/// whatever follows is ignored), 0 when there are no digits, and UINT64_MAX when the digits
/// do not fit 64 bits, so an overlong value can never pass as a smaller one.
uint64_t parseHeaderNumber(const std::string& text);

/// The header of that name: the name as written, else in any case (front ends that speak HTTP/2
/// pass names on in lower case); nullptr when there is none.
const std::string* findHeader(const HttpHeaderMap& headers, const char* name);

/// The three headers a component answer carries; missing ones leave the defaults.
struct DeclaredComponent {
  uint64_t length = 0;   ///< "Content-Length"
  uint64_t crc32 = 0;    ///< "X-Content-CRC32"; a value above 32 bits matches nothing
  std::string signature; ///< "X-Content-Signature", Base64
  /// What a retry sends as If-Range: the "ETag" when it is a strong entity tag, the
  /// "Last-Modified" when there is no ETag at all; empty when neither may be sent.
  std::string validator;

  static DeclaredComponent fromHeaders(const HttpHeaderMap* headers);
  /// The values handed to a download's callback: 0 where they do not fit 32 bits.
  uint32_t length32() const { return length <= UINT32_MAX ? static_cast<uint32_t>(length) : 0; }
  uint32_t crc32of32() const { return crc32 <= UINT32_MAX ? static_cast<uint32_t>(crc32) : 0; }
};

} // namespace qz7
