#include "update/verify.hpp"

#include "logger.hpp"
#include "utils.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

namespace qz7 {

// Large blocks: the read-back is bound by the CRC and the digest, not by system calls. The
// buffer is the only memory the read-back takes, whatever the file size.
static const size_t readBackBlock = 256 * 1024;

uint64_t parseHeaderNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f'))
    ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

DeclaredComponent DeclaredComponent::fromHeaders(const HttpHeaderMap* headers) {
  DeclaredComponent d;
  if (!headers) return d;
  auto pos = headers->find("Content-Length");
  if (pos != headers->end()) d.length = parseHeaderNumber(pos->second);
  pos = headers->find("X-Content-CRC32");
  if (pos != headers->end()) d.crc32 = parseHeaderNumber(pos->second);
  pos = headers->find("X-Content-Signature");
  if (pos != headers->end()) d.signature = pos->second;
  return d;
}

// ---- signature

SignatureCheck::~SignatureCheck() {
  EVP_MD_CTX_free(ctx_);
  EVP_PKEY_free(key_);
}

bool SignatureCheck::prepare(const std::string& keyPath) {
  FILE* f = fopen(keyPath.c_str(), "r");
  if (!f) {
    LOG(LOG_WARNING, "Could not open public key PEM '%s'", keyPath.c_str());
    return false;
  }
  key_ = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!key_) {
    LOG(LOG_WARNING, "Could not read public key from PEM");
    return false;
  }
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_DigestVerifyInit(ctx_, nullptr, EVP_sha256(), nullptr, key_) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  return true;
}

void SignatureCheck::update(const void* data, size_t length) {
  if (ctx_) EVP_DigestUpdate(ctx_, data, length);
}

bool SignatureCheck::verify(const std::string& base64Signature) {
  if (!ctx_ || base64Signature.size() > maxSignatureLength) return false;
  std::string raw;
  if (!decodeBase64(base64Signature, raw) || raw.empty()) return false;
  return EVP_DigestVerifyFinal(ctx_, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) == 1;
}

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
  if (text.empty()) return true;
  // EVP_DecodeBlock counts the padding as zero bytes; we have already checked every character.
  bytes.resize(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) {
    bytes.clear();
    return false;
  }
  bytes.resize(static_cast<size_t>(n) - padding);
  return true;
}

// ---- read-back and decision

ReadBack readBack(int fd, SignatureCheck& signature) {
  ReadBack r;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[readBackBlock]);
  while (true) {
    ssize_t n = read(fd, buffer.get(), readBackBlock);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      r.readError = SysError::fromErrno("Cannot read back download file: ");
      break;
    }
    r.bytes += static_cast<uint64_t>(n);
    r.crc32 = crc32(buffer.get(), static_cast<size_t>(n), r.crc32);
    signature.update(buffer.get(), static_cast<size_t>(n));
  }
  return r;
}

ErrorPtr judgeDownload(const DeclaredComponent& declared, const ReadBack& found, SignatureCheck& signature) {
  if (found.readError) return found.readError;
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
  if (!signature.verify(declared.signature))
    return makeError(1, stringFormat("download signature (b64) %-.20s... is invalid", declared.signature.c_str()));
  return ErrorPtr();
}

} // namespace qz7
