// SPDX-License-Identifier: ISC
#include "update/base64.hpp"

#include "cryptoapi.hpp"

namespace qz7 {

// Turns Base64 text into bytes: length, trailing '=' signs and alphabet are checked here first,
// then the crypto library decodes the whole text and the bytes that stand for padding are cut off.
static bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool decodeBase64(const std::string& text, std::string& bytes) {
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
    ++padding;
  for (size_t i = 0; i < text.size() - padding; ++i)
    if (!isBase64Char(text[i])) return false;
  // Empty text is valid and yields no bytes, even where the crypto library cannot be had.
  if (text.empty()) return true;
  const CryptoApi* crypto = cryptoApi();
  if (!crypto) return false;
  // EVP_DecodeBlock counts the padding as zero bytes; we have already checked every character.
  bytes.resize(text.size() / 4 * 3);
  int n = crypto->decode_block(reinterpret_cast<unsigned char*>(&bytes[0]),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) {
    bytes.clear();
    return false;
  }
  // "QQ==" has two '=' signs: the decoder reports 3 bytes, of which 1 is kept.
  bytes.resize(static_cast<size_t>(n) - padding);
  return true;
}

} // namespace qz7
