// SPDX-License-Identifier: ISC
// The vendor's signature over a component: SHA-256 digests fed as the file is read back, verified
// against every key of the key file.
#pragma once

#include "error.hpp"

#include <cstddef>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace qz7 {

/// Longest signature text we decode at all.
constexpr size_t maxSignatureLength = 770;

/// SHA-256 digest-verify contexts, one for each of the vendor's public keys: the key file may
/// hold several (PEM blocks one after another) while a maker rolls its key over, and a signature
/// passes when one of them verifies it. Without a usable key there is no context and every
/// signature fails.
class SignatureCheck {
  struct Key {
    EVP_PKEY* key = nullptr;
    EVP_MD_CTX* ctx = nullptr;
  };
  std::vector<Key> keys_;

  bool startDigest(Key& k);

public:
  SignatureCheck() = default;
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;
  ~SignatureCheck();

  /// Loads the PEM public keys and starts the digests; the error says why no key can be used
  /// (every signature then fails). In a file of several blocks, one that cannot be read is
  /// skipped with a warning.
  ErrorPtr prepare(const std::string& keyPath);
  bool ready() const { return !keys_.empty(); }
  size_t keyCount() const { return keys_.size(); }
  void update(const void* data, size_t length);
  /// Starts the digests over, for data fed again from its first byte.
  void restart();
  /// True only when the Base64 text decodes cleanly and the signature verifies with one key.
  bool verify(const std::string& base64Signature);
};

} // namespace qz7
