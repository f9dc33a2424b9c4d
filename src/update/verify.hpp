// SPDX-License-Identifier: ISC
// Verification of a downloaded component: what the server declared in its headers against
// what the file holds (size, CRC-32, SHA-256 signature by the vendor's key).
#pragma once

#include "error.hpp"
#include "update/declared.hpp"
#include "update/readback.hpp"
#include "update/signature.hpp"

namespace qz7 {

/// The checks in their order: read error, zero size, size, 32-bit limit, CRC-32, signature.
/// Empty on success.
ErrorPtr judgeDownload(const DeclaredComponent& declared, const ReadBack& found, SignatureCheck& signature);

} // namespace qz7
