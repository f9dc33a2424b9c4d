// SPDX-License-Identifier: ISC
#include "update/keyfile.hpp"

#include "cryptoapi.hpp"

namespace qz7 {

// Cuts a key file's text into its PEM blocks and reads a public key from one such block through
// the crypto library.
std::vector<std::string> pemBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  size_t begin = text.find("-----BEGIN ");
  while (begin != std::string::npos) {
    size_t end = text.find("-----END ", begin);
    if (end != std::string::npos) end = text.find('\n', end);
    // A block without an END line, or whose END line lacks a newline, runs to the end of the text,
    // which also ends the loop.
    end = end == std::string::npos ? text.size() : end + 1;
    blocks.push_back(text.substr(begin, end - begin));
    begin = text.find("-----BEGIN ", end);
  }
  return blocks;
}

EVP_PKEY* readPublicKey(const CryptoApi* crypto, const std::string& pem) {
  BIO* in = crypto->bio_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return nullptr;
  EVP_PKEY* key = crypto->pem_read_bio_pubkey(in, nullptr, nullptr, nullptr);
  // The key does not depend on the BIO; the caller owns it and must free it.
  crypto->bio_free(in);
  return key;
}

} // namespace qz7
