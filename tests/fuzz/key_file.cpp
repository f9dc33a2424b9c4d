// SPDX-License-Identifier: ISC
// The vendor's key file with anything after a good key: several PEM blocks, broken ones, text
// between them. Besides not crashing: the blocks lie in the text in order, each from a BEGIN
// line, and whatever follows it, the good key first in the file still verifies its signature.
#include "fuzzing.hpp"
#include "signingkey.hpp"
#include "update/keyfile.hpp"
#include "update/signature.hpp"

using namespace qz7;

namespace {

fuzzing::SigningKey* signingKey = nullptr;
std::string goodPem;
std::string signature; // Base64 of the signature of `signedData`
const std::string signedData = "the component";
fuzzing::MemoryFile keyFile;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signingKey = new fuzzing::SigningKey;
  goodPem = signingKey->publicPem();
  signature = fuzzing::base64(signingKey->sign(signedData));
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
