// SPDX-License-Identifier: ISC
// Reading a downloaded file back into its CRC-32 and the signature's digests, behind the writer
// while the body arrives.
#pragma once

#include "error.hpp"
#include "update/signature.hpp"

#include <cstdint>
#include <memory>

namespace qz7 {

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

} // namespace qz7
