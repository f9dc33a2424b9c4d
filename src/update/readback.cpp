// SPDX-License-Identifier: ISC
#include "update/readback.hpp"

#include "hashes.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace qz7 {

// Blocks large enough that the read-back is bound by the CRC and the digest, not by system
// calls, and small beside the TLS libraries' pages: the buffer is the only memory the read-back
// takes, whatever the file size (512 KiB blocks were no faster and raised the peak by 384 KiB).
static const size_t readBackBlock = 128 * 1024;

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

} // namespace qz7
