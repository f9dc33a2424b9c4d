// SPDX-License-Identifier: ISC
// The vendor's key file with anything after a good key: several PEM blocks, broken ones, text
// between them. Besides not crashing: the blocks lie in the text in order, each from a BEGIN
// line, and whatever follows it, the good key first in the file still verifies its signature.
#include "fuzzing.hpp"
#include "update/keyfile.hpp"
#include "update/signature.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

using namespace qz7;

namespace {

EVP_PKEY* signingKey = nullptr;
std::string goodPem;
std::string signature; // Base64 of the signature of `signedData`
const std::string signedData = "the component";
fuzzing::MemoryFile keyFile;

std::string signatureOf(const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t length = 0;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, signingKey) != 1 ||
      EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    abort();
  std::string raw(length, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&raw[0]), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    abort();
  raw.resize(length);
  EVP_MD_CTX_free(ctx);
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signingKey = EVP_RSA_gen(2048);
  BIO* pem = BIO_new(BIO_s_mem());
  if (!signingKey || !pem || PEM_write_bio_PUBKEY(pem, signingKey) != 1) abort();
  char* text;
  long length = BIO_get_mem_data(pem, &text);
  goodPem.assign(text, static_cast<size_t>(length));
  BIO_free(pem);
  signature = signatureOf(signedData);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string rest(reinterpret_cast<const char*>(data), size);
  std::string text = goodPem + rest;
  std::vector<std::string> blocks = pemBlocks(text);
  size_t at = 0;
  for (const std::string& block : blocks) {
    size_t found = text.find(block, at);
    FUZZ_CHECK(found != std::string::npos && found >= at && block.compare(0, 11, "-----BEGIN ") == 0,
               "block out of place");
    at = found + block.size();
  }
  FUZZ_CHECK(!blocks.empty() && blocks[0] == goodPem, "the good key is not the first block");

  keyFile.set(text);
  SignatureCheck check;
  ErrorPtr error = check.prepare(keyFile.path());
  FUZZ_CHECK(Error::isOK(error), "%s", error->message());
  FUZZ_CHECK(check.keyCount() >= 1 && check.keyCount() <= blocks.size(), "%zu keys of %zu blocks", check.keyCount(),
             blocks.size());
  check.update(signedData.data(), signedData.size());
  FUZZ_CHECK(check.verify(signature), "the good key no longer verifies");
  return 0;
}
