#include "update/verify.hpp"

#include "cryptoapi.hpp"
#include "hashes.hpp"
#include "logger.hpp"
#include "strings.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace qz7 {

// Blocks large enough that the read-back is bound by the CRC and the digest, not by system
// calls, and small beside the TLS libraries' pages: the buffer is the only memory the read-back
// takes, whatever the file size (512 KiB blocks were no faster and raised the peak by 384 KiB).
static const size_t readBackBlock = 128 * 1024;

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

// Header names are case-insensitive in HTTP, and front ends that speak HTTP/2 pass them on in
// lower case. The name as written wins when the answer holds both spellings.
static const std::string* findHeader(const HttpHeaderMap& headers, const char* name) {
  auto pos = headers.find(name);
  if (pos != headers.end()) return &pos->second;
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.first.c_str(), name)) return &h.second;
  return nullptr;
}

DeclaredComponent DeclaredComponent::fromHeaders(const HttpHeaderMap* headers) {
  DeclaredComponent d;
  if (!headers) return d;
  if (const std::string* v = findHeader(*headers, "Content-Length")) d.length = parseHeaderNumber(*v);
  if (const std::string* v = findHeader(*headers, "X-Content-CRC32")) d.crc32 = parseHeaderNumber(*v);
  if (const std::string* v = findHeader(*headers, "X-Content-Signature")) d.signature = *v;
  return d;
}

// ---- signature

SignatureCheck::~SignatureCheck() {
  // Both exist only after the library was loaded.
  if (ctx_) cryptoApi()->md_ctx_free(ctx_);
  if (key_) cryptoApi()->pkey_free(key_);
}

bool SignatureCheck::prepare(const std::string& keyPath) {
  std::string why;
  const CryptoApi* crypto = cryptoApi(&why);
  if (!crypto) {
    LOG(LOG_WARNING, "Cannot check signatures: %s", why.c_str());
    return false;
  }
  FILE* f = fopen(keyPath.c_str(), "r");
  if (!f) {
    LOG(LOG_WARNING, "Could not open public key PEM '%s'", keyPath.c_str());
    return false;
  }
  key_ = crypto->pem_read_pubkey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!key_) {
    LOG(LOG_WARNING, "Could not read public key from PEM");
    return false;
  }
  ctx_ = crypto->md_ctx_new();
  if (!ctx_ || crypto->digest_verify_init(ctx_, nullptr, crypto->sha256(), nullptr, key_) != 1) {
    crypto->md_ctx_free(ctx_);
    ctx_ = nullptr;
    return false;
  }
  return true;
}

void SignatureCheck::update(const void* data, size_t length) {
  if (ctx_) cryptoApi()->digest_update(ctx_, data, length);
}

bool SignatureCheck::verify(const std::string& base64Signature) {
  if (!ctx_ || base64Signature.size() > maxSignatureLength) return false;
  std::string raw;
  if (!decodeBase64(base64Signature, raw) || raw.empty()) return false;
  return cryptoApi()->digest_verify_final(ctx_, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) == 1;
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
  bytes.resize(static_cast<size_t>(n) - padding);
  return true;
}

// ---- read-back and decision

namespace {

// Runs the CRC-32 of each block on a helper thread while the digest of the same block runs on
// ours: the read-back then takes the time of the slower of the two, not their sum. When the
// helper cannot be started, the CRC is computed here.
class CrcBeside {
  pthread_t thread_;
  bool started_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  const unsigned char* data_ = nullptr;
  size_t length_ = 0;
  bool pending_ = false;
  bool quit_ = false;
  uint32_t crc_ = 0;

  static void* run(void* self) {
    static_cast<CrcBeside*>(self)->loop();
    return nullptr;
  }
  void loop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (true) {
      changed_.wait(guard, [this] { return pending_ || quit_; });
      if (!pending_) return;
      uint32_t crc = crc_;
      guard.unlock();
      crc = crc32(data_, length_, crc);
      guard.lock();
      crc_ = crc;
      pending_ = false;
      changed_.notify_all();
    }
  }

public:
  explicit CrcBeside(bool wanted) {
    if (!wanted) return;
    // Signals stay with the main thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    started_ = pthread_create(&thread_, nullptr, &CrcBeside::run, this) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~CrcBeside() {
    if (!started_) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    pthread_join(thread_, nullptr);
  }
  /// Starts the CRC over the block; the block must stay unchanged until finish().
  void start(const unsigned char* data, size_t length) {
    if (!started_) {
      crc_ = crc32(data, length, crc_);
      return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    data_ = data;
    length_ = length;
    pending_ = true;
    changed_.notify_all();
  }
  uint32_t finish() {
    if (started_) {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return !pending_; });
    }
    return crc_;
  }
};

} // namespace

ReadBack readBack(int fd, SignatureCheck& signature) {
  ReadBack r;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[readBackBlock]);
  // Without a digest to run beside it, a helper would only add its start-up.
  CrcBeside crc(signature.ready());
  while (true) {
    ssize_t n = read(fd, buffer.get(), readBackBlock);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      r.readError = SysError::fromErrno("Cannot read back download file: ");
      break;
    }
    r.bytes += static_cast<uint64_t>(n);
    crc.start(buffer.get(), static_cast<size_t>(n));
    signature.update(buffer.get(), static_cast<size_t>(n));
    crc.finish();
  }
  r.crc32 = crc.finish();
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
