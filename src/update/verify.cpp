#include "update/verify.hpp"

#include "cryptoapi.hpp"
#include "hashes.hpp"
#include "logger.hpp"
#include "strings.hpp"

#include <algorithm>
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
const std::string* findHeader(const HttpHeaderMap& headers, const char* name) {
  auto pos = headers.find(name);
  if (pos != headers.end()) return &pos->second;
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.first.c_str(), name)) return &h.second;
  return nullptr;
}

// A strong entity tag: a quoted string of visible characters (a weak "W/" one never matches
// a range to its body, and text without quotes may not be what the server compares).
static bool isStrongEntityTag(const std::string& tag) {
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  for (size_t i = 1; i + 1 < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(tag[i]);
    if (c <= ' ' || c == '"' || c == 0x7F) return false;
  }
  return true;
}

static bool isVisibleText(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c < ' ' || c >= 0x7F) return false;
  return true;
}

// RFC 9110 13.1.5: the entity tag when there is one and it is strong; a date only when there
// is no entity tag at all.
static std::string rangeValidator(const HttpHeaderMap& headers) {
  if (const std::string* tag = findHeader(headers, "ETag")) return isStrongEntityTag(*tag) ? *tag : std::string();
  const std::string* date = findHeader(headers, "Last-Modified");
  return date && isVisibleText(*date) ? *date : std::string();
}

DeclaredComponent DeclaredComponent::fromHeaders(const HttpHeaderMap* headers) {
  DeclaredComponent d;
  if (!headers) return d;
  if (const std::string* v = findHeader(*headers, "Content-Length")) d.length = parseHeaderNumber(*v);
  if (const std::string* v = findHeader(*headers, "X-Content-CRC32")) d.crc32 = parseHeaderNumber(*v);
  if (const std::string* v = findHeader(*headers, "X-Content-Signature")) d.signature = *v;
  d.validator = rangeValidator(*headers);
  return d;
}

// ---- signature

SignatureCheck::~SignatureCheck() {
  // Keys exist only after the library was loaded.
  for (Key& k : keys_) {
    if (k.ctx) cryptoApi()->md_ctx_free(k.ctx);
    cryptoApi()->pkey_free(k.key);
  }
}

namespace {

// The PEM blocks of a key file, each from its BEGIN line to the end of its END line; text
// between them is no part of any.
std::vector<std::string> pemBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  size_t begin = text.find("-----BEGIN ");
  while (begin != std::string::npos) {
    size_t end = text.find("-----END ", begin);
    if (end != std::string::npos) end = text.find('\n', end);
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
  crypto->bio_free(in);
  return key;
}

} // namespace

bool SignatureCheck::startDigest(Key& k) {
  const CryptoApi* crypto = cryptoApi();
  if (k.ctx) crypto->md_ctx_free(k.ctx);
  k.ctx = crypto->md_ctx_new();
  if (k.ctx && crypto->digest_verify_init(k.ctx, nullptr, crypto->sha256(), nullptr, k.key) == 1) return true;
  crypto->md_ctx_free(k.ctx);
  k.ctx = nullptr;
  return false;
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
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
    text.append(chunk, n);
  fclose(f);
  // One block (or none) is read as a whole, as it always was; of several, each counts alone.
  std::vector<std::string> blocks = pemBlocks(text);
  if (blocks.size() <= 1) blocks.assign(1, text);
  bool anyRead = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    Key k;
    k.key = readPublicKey(crypto, blocks[i]);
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
  crypto->err_clear_error();
  if (!anyRead) LOG(LOG_WARNING, "Could not read public key from PEM");
  return !keys_.empty();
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
      cryptoApi()->pkey_free(k->key);
      k = keys_.erase(k);
    }
  }
}

bool SignatureCheck::verify(const std::string& base64Signature) {
  if (keys_.empty() || base64Signature.size() > maxSignatureLength) return false;
  std::string raw;
  if (!decodeBase64(base64Signature, raw) || raw.empty()) return false;
  for (Key& k : keys_)
    if (cryptoApi()->digest_verify_final(k.ctx, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) == 1)
      return true;
  return false;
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
  /// Back to the CRC of nothing (no block may be pending).
  void reset() { crc_ = 0; }
};

FileReadBack::FileReadBack(int fd, SignatureCheck& signature, uint64_t start)
    : fd_(fd), signature_(signature), start_(start), position_(start), buffer_(new unsigned char[readBackBlock]),
      // Without a digest to run beside it, a helper would only add its start-up.
      crc_(new CrcBeside(signature.ready())) {}

FileReadBack::~FileReadBack() = default;

void FileReadBack::readTo(uint64_t end) {
  while (!atEnd_ && position_ < end) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(readBackBlock, end - position_));
    ssize_t n = pread(fd_, buffer_.get(), want, static_cast<off_t>(position_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      found_.readError = SysError::fromErrno("Cannot read back download file: ");
      atEnd_ = true;
      return;
    }
    // Short of what the writer reported only when it rewrites the file: the next call goes on.
    if (n == 0) return;
    found_.bytes += static_cast<uint64_t>(n);
    crc_->start(buffer_.get(), static_cast<size_t>(n));
    signature_.update(buffer_.get(), static_cast<size_t>(n));
    crc_->finish();
    position_ += static_cast<uint64_t>(n);
  }
}

void FileReadBack::restart() {
  position_ = start_;
  atEnd_ = false;
  found_ = ReadBack();
  crc_->reset();
  signature_.restart();
}

ReadBack FileReadBack::finish() {
  readTo(UINT64_MAX);
  found_.crc32 = crc_->finish();
  return found_;
}

ReadBack readBack(int fd, SignatureCheck& signature) {
  off_t start = lseek(fd, 0, SEEK_CUR);
  FileReadBack file(fd, signature, start > 0 ? static_cast<uint64_t>(start) : 0);
  return file.finish();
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
