// SPDX-License-Identifier: ISC
// A signing key of the harness's own, made once per fuzzer: what the vendor's key file and the
// server's signature header would hold for it.
#pragma once

#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string>

namespace fuzzing {

class SigningKey {
  EVP_PKEY* key_ = nullptr;
  std::string publicPem_;

public:
  SigningKey() {
    key_ = EVP_RSA_gen(2048);
    BIO* pem = BIO_new(BIO_s_mem());
    if (!key_ || !pem || PEM_write_bio_PUBKEY(pem, key_) != 1) abort();
    char* text;
    long length = BIO_get_mem_data(pem, &text);
    publicPem_.assign(text, static_cast<size_t>(length));
    BIO_free(pem);
  }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey() { EVP_PKEY_free(key_); }

  /// The public key as one PEM block.
  const std::string& publicPem() const { return publicPem_; }

  /// The raw RSA/SHA-256 signature of `data`.
  std::string sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (!ctx || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) != 1 ||
        EVP_DigestSign(ctx, nullptr, &length, bytes, data.size()) != 1)
      abort();
    std::string raw(length, '\0');
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&raw[0]), &length, bytes, data.size()) != 1) abort();
    raw.resize(length);
    EVP_MD_CTX_free(ctx);
    return raw;
  }
};

/// Base64 by OpenSSL, a route of its own beside the tool's decoder.
inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

} // namespace fuzzing
