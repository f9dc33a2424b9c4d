// SPDX-License-Identifier: ISC
#include "update/signature.hpp"

#include "cryptoapi.hpp"
#include "logger.hpp"
#include "result.hpp"
#include "update/base64.hpp"
#include "update/keyfile.hpp"

#include <cstdio>

namespace qz7 {

// Checks a signature over streamed data against the public keys of a PEM file, where a match with
// one key is enough. prepare() loads the crypto library and gives each usable key its own SHA-256
// digest in `keys_`; update() feeds the same bytes to them, and verify() closes them against the
// decoded signature. restart() begins the digests anew when the data is read again. The object
// owns the keys and contexts in `keys_` and frees them here.
SignatureCheck::~SignatureCheck() {
  // Keys exist only after the library was loaded.
  for (Key& k : keys_) {
    if (k.ctx) cryptoApi()->md_ctx_free(k.ctx);
    cryptoApi()->pkey_free(k.key);
  }
}

// Serves both the first start and a restart, as an old context is dropped first. On failure the
// context is null but the key is still held, and the caller must free it.
bool SignatureCheck::startDigest(Key& k) {
  const CryptoApi* crypto = cryptoApi();
  if (k.ctx) crypto->md_ctx_free(k.ctx);
  k.ctx = crypto->md_ctx_new();
  if (k.ctx && crypto->digest_verify_init(k.ctx, nullptr, crypto->sha256(), nullptr, k.key) == 1) return true;
  crypto->md_ctx_free(k.ctx);
  k.ctx = nullptr;
  return false;
}

// The whole key file; an error when it cannot be opened.
static Result<std::string> readKeyFile(const std::string& keyPath) {
  FILE* f = fopen(keyPath.c_str(), "r");
  if (!f) return makeError(1, "Could not open public key PEM '" + keyPath + "'");
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    text.append(chunk, n);
  fclose(f);
  return text;
}

ErrorPtr SignatureCheck::prepare(const std::string& keyPath) {
  Result<const CryptoApi*> loaded = loadCryptoApi();
  if (!loaded) return makeError(1, std::string("Cannot check signatures: ") + loaded.error()->message());
  const CryptoApi* crypto = *loaded;
  Result<std::string> text = readKeyFile(keyPath);
  if (!text) return text.error();
  // One block (or none) is read as a whole, as it always was; of several, each counts alone.
  std::vector<std::string> blocks = pemBlocks(*text);
  // A file without recognised blocks also goes to the key reader whole, so the reader decides
  // whether it is a key.
  if (blocks.size() <= 1) blocks.assign(1, *text);
  bool anyRead = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    Key k;
    k.key = readPublicKey(crypto, blocks[i]);
    // Remembered apart from `keys_` to tell an unreadable file from a digest that would not start.
    anyRead = anyRead || k.key;
    if (!k.key) {
      if (blocks.size() > 1)
        LOG(LOG_WARNING, "Skipping public key %u of %u in '%s': not readable", static_cast<unsigned>(i + 1),
            static_cast<unsigned>(blocks.size()), keyPath.c_str());
      continue;
    }
    if (startDigest(k))
      keys_.push_back(k);
    else
      crypto->pkey_free(k.key);
  }
  // Skipped blocks may leave entries in the library's error queue, where a later, unrelated call
  // could find them.
  crypto->err_clear_error();
  if (!anyRead) return makeError(1, "Could not read public key from PEM");
  if (keys_.empty()) return makeError(1, "Cannot start the signature digest");
  return ErrorPtr();
}

void SignatureCheck::update(const void* data, size_t length) {
  for (Key& k : keys_)
    cryptoApi()->digest_update(k.ctx, data, length);
}

void SignatureCheck::restart() {
  for (auto k = keys_.begin(); k != keys_.end();) {
    if (startDigest(*k)) {
      ++k;
    } else {
      // A key whose digest cannot restart is removed, since update() and verify() use every
      // context unchecked. Should none remain, verify() returns false.
      cryptoApi()->pkey_free(k->key);
      k = keys_.erase(k);
    }
  }
}

bool SignatureCheck::verify(const std::string& base64Signature) {
  // The length limit is applied before decoding, so an oversized text costs no work.
  if (keys_.empty() || base64Signature.size() > maxSignatureLength) return false;
  std::string raw;
  if (!decodeBase64(base64Signature, raw) || raw.empty()) return false;
  // Only a result of 1 is a match; 0 and negative error results both move on to the next key.
  for (Key& k : keys_)
    if (cryptoApi()->digest_verify_final(k.ctx, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) == 1)
      return true;
  return false;
}

} // namespace qz7
