// SPDX-License-Identifier: ISC
// Base64 as signatures come in headers.
#pragma once

#include <string>

namespace qz7 {

/// Strict standard Base64 (no white space, no line breaks, padding only at the end).
bool decodeBase64(const std::string& text, std::string& bytes);

} // namespace qz7
