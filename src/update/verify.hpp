// Verification of a downloaded component: what the server declared in its headers against
// what the file holds (size, CRC-32, SHA-256 signature by the vendor's key).
//
// Sizes are 64-bit throughout: on the 32-bit target a size_t count or a "%zu" parse of
// "Content-Length" would wrap at 4 GiB and let a huge body pass as a small one.
#pragma once

#include "error.hpp"
#include "httpcomm.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace qz7 {

/// Longest signature text we decode at all.
constexpr size_t maxSignatureLength = 770;

/// A decimal header value as "%u"/"%zu" would read it (leading white space, then digits;
/// whatever follows is ignored), 0 when there are no digits, and UINT64_MAX when the digits
/// do not fit 64 bits, so an overlong value can never pass as a smaller one.
uint64_t parseHeaderNumber(const std::string& text);

/// The header of that name: the name as written, else in any case (front ends that speak HTTP/2
/// pass names on in lower case); nullptr when there is none.
const std::string* findHeader(const HttpHeaderMap& headers, const char* name);

/// The three headers a component answer carries; missing ones leave the defaults.
struct DeclaredComponent {
  uint64_t length = 0;   ///< "Content-Length"
  uint64_t crc32 = 0;    ///< "X-Content-CRC32"; a value above 32 bits matches nothing
  std::string signature; ///< "X-Content-Signature", Base64
  /// What a retry sends as If-Range: the "ETag" when it is a strong entity tag, the
  /// "Last-Modified" when there is no ETag at all; empty when neither may be sent.
  std::string validator;

  static DeclaredComponent fromHeaders(const HttpHeaderMap* headers);
  /// The values handed to a download's callback: 0 where they do not fit 32 bits.
  uint32_t length32() const { return length <= UINT32_MAX ? static_cast<uint32_t>(length) : 0; }
  uint32_t crc32of32() const { return crc32 <= UINT32_MAX ? static_cast<uint32_t>(crc32) : 0; }
};

/// SHA-256 digest-verify contexts, one for each of the vendor's public keys: the key file may
/// hold several (PEM blocks one after another) while a maker rolls its key over, and a signature
/// passes when one of them verifies it. Without a usable key there is no context and every
/// signature fails; the reason is logged as a warning, so a missing key can be told apart from a
/// bad signature.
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

  /// Loads the PEM public keys and starts the digests; false (warning logged) when no key can
  /// be used. In a file of several blocks, one that cannot be read is skipped with a warning.
  bool prepare(const std::string& keyPath);
  bool ready() const { return !keys_.empty(); }
  size_t keyCount() const { return keys_.size(); }
  void update(const void* data, size_t length);
  /// Starts the digests over, for data fed again from its first byte.
  void restart();
  /// True only when the Base64 text decodes cleanly and the signature verifies with one key.
  bool verify(const std::string& base64Signature);
};

/// Strict standard Base64 (no white space, no line breaks, padding only at the end).
bool decodeBase64(const std::string& text, std::string& bytes);

/// What reading the file back found.
struct ReadBack {
  uint64_t bytes = 0;
  uint32_t crc32 = 0;
  ErrorPtr readError; ///< set when a read failed: the counts are then incomplete
};

class CrcBeside;

/// Reads a file back while its writer still appends to it: each call takes what the writer has
/// finished since the last, so that when the transfer ends only its last block is left. Reads
/// with pread, so the writer's position on a shared descriptor is left alone.
class FileReadBack {
  int fd_;
  SignatureCheck& signature_;
  uint64_t start_;
  uint64_t position_;
  bool atEnd_ = false;
  ReadBack found_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::unique_ptr<CrcBeside> crc_;

  /// Up to `end` or the file's end, whichever comes first.
  void readTo(uint64_t end);

public:
  FileReadBack(int fd, SignatureCheck& signature, uint64_t start = 0);
  ~FileReadBack();
  FileReadBack(const FileReadBack&) = delete;
  FileReadBack& operator=(const FileReadBack&) = delete;

  /// Takes the bytes before `end` that were not taken yet (fewer where the file is shorter).
  void readUpTo(uint64_t end) { readTo(end); }
  /// Forgets everything read: the file was written again from `start`.
  void restart();
  uint64_t position() const { return position_; }
  /// Reads the rest of the file to its end; the counts and the CRC-32 of all of it.
  ReadBack finish();
};

/// Reads `fd` from its current position to the end in large blocks, counting bytes and
/// feeding the CRC-32 and (when ready) the signature check.
ReadBack readBack(int fd, SignatureCheck& signature);

/// The checks in their order: read error, zero size, size, 32-bit limit, CRC-32, signature.
/// Empty on success.
ErrorPtr judgeDownload(const DeclaredComponent& declared, const ReadBack& found, SignatureCheck& signature);

} // namespace qz7
