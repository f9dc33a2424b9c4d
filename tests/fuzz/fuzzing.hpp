// SPDX-License-Identifier: ISC
// Helpers of the fuzz targets: checks that end the run with the input kept, input files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

/// A property that must hold for every input; a violation is a finding like a crash.
#define FUZZ_CHECK(condition, ...)                                                                                     \
  do {                                                                                                                 \
    if (!(condition)) {                                                                                                \
      fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #condition);                                  \
      fprintf(stderr, __VA_ARGS__);                                                                                    \
      fputc('\n', stderr);                                                                                             \
      abort();                                                                                                         \
    }                                                                                                                  \
  } while (0)

namespace fuzzing {

/// A file in memory that the code under test opens by path.
class MemoryFile {
  int fd_;
  std::string path_;

public:
  MemoryFile() : fd_(memfd_create("fuzz-input", 0)), path_("/proc/self/fd/" + std::to_string(fd_)) {
    if (fd_ < 0) {
      perror("memfd_create");
      abort();
    }
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& path() const { return path_; }
  void set(const void* data, size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) {
      perror("memory file");
      abort();
    }
  }
  void set(const std::string& text) { set(text.data(), text.size()); }
};

/// What the code under test wrote to standard output (descriptor 1 is a memory file from
/// the first call on, whatever libFuzzer did with it before).
class CapturedStdout {
  int fd_ = -1;

public:
  void start() {
    fflush(stdout);
    if (fd_ < 0) {
      fd_ = memfd_create("fuzz-stdout", 0);
      if (fd_ < 0 || dup2(fd_, 1) < 0) {
        perror("stdout capture");
        abort();
      }
    }
    if (ftruncate(1, 0) != 0 || lseek(1, 0, SEEK_SET) != 0) abort();
  }
  std::string take() {
    fflush(stdout);
    off_t size = lseek(1, 0, SEEK_CUR);
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0 && pread(1, &text[0], text.size(), 0) != size) abort();
    return text;
  }
};

} // namespace fuzzing
