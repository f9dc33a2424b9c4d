// SPDX-License-Identifier: ISC
#include "update/verify.hpp"

#include "strings.hpp"

namespace qz7 {

// Compares what was read back with what was declared and returns at the first mismatch, so a
// damaged or truncated file is reported as such and not as a bad signature.
ErrorPtr judgeDownload(const DeclaredComponent& declared, const ReadBack& found, SignatureCheck& signature) {
  if (found.readError) return found.readError;
  // Tested before the comparison, so an empty file fails even if the declared length is 0 too.
  if (found.bytes == 0) return makeError(1, "File does not exist (zero size returned)");
  if (found.bytes != declared.length)
    return makeError(1, stringFormat("file size does not match, expected: %llu, actual: %llu",
                                     static_cast<unsigned long long>(declared.length),
                                     static_cast<unsigned long long>(found.bytes)));
  // Sizes are 32-bit numbers for everyone after us.
  if (found.bytes > UINT32_MAX)
    return makeError(1, stringFormat("file too large: %llu bytes", static_cast<unsigned long long>(found.bytes)));
  if (found.crc32 != declared.crc32)
    return makeError(1, stringFormat("download CRC does not match, expected: %llu, found: %u",
                                     static_cast<unsigned long long>(declared.crc32), found.crc32));
  // Needs the digests already fed with the whole file; with no usable key this fails every
  // download.
  if (!signature.verify(declared.signature))
    return makeError(1, stringFormat("download signature (b64) %-.20s... is invalid", declared.signature.c_str()));
  return ErrorPtr();
}

} // namespace qz7
