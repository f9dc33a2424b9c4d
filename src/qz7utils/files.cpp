// SPDX-License-Identifier: ISC
#include "files.hpp"

#include "logger.hpp"
#include "strings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace qz7 {

// ---- descriptors ----------------------------------------------------------------------------------------

void openStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as all below it are open by now.
    int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// ---- Lines and files --------------------------------------------------------------------------------------

bool readLine(FILE* file, std::string& line) {
  static const size_t chunkSize = 1022;
  line.clear();
  flockfile(file);
  bool lineEnd = false;
  bool failed = false;
  while (!lineEnd) {
    // One chunk: up to chunkSize bytes, ending early after a '\n'.
    size_t got = 0;
    bool eof = false;
    size_t chunkStart = line.size();
    while (got < chunkSize) {
      int c = getc_unlocked(file);
      if (c == EOF) {
        eof = true;
        break;
      }
      line += static_cast<char>(c);
      ++got;
      if (c == '\n') break;
    }
    if (eof && ferror(file)) {
      failed = true;
      break;
    }
    if (got > 0) {
      char last = line.back();
      if (last == '\n') {
        line.pop_back();
        if (line.size() > chunkStart && line.back() == '\r') line.pop_back();
        lineEnd = true;
      } else if (last == '\r') {
        line.pop_back();
        lineEnd = true;
      }
    }
    if (eof) break;
  }
  funlockfile(file);
  if (failed) return false;
  return lineEnd || !line.empty();
}

bool readFirstLine(const std::string& path, std::string& line) {
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return false;
  std::string first;
  bool ok = readLine(file, first);
  fclose(file);
  if (!ok) return false;
  line = trim(first);
  return true;
}

bool readWhole(FILE* file, std::string& text) {
  text.clear();
  char buffer[1023];
  while (true) {
    size_t n = fread(buffer, 1, sizeof(buffer), file);
    text.append(buffer, n);
    if (n < sizeof(buffer)) break;
  }
  return !ferror(file);
}

// A failed call that left errno at 0 must still report a failure.
static ErrorPtr errnoOr(int fallback) {
  int e = errno;
  return SysError::fromCode(e != 0 ? e : fallback);
}

ErrorPtr readFile(const std::string& path, std::string& text) {
  FILE* file = fopen(path.c_str(), "re");
  if (!file) return errnoOr(EIO);
  errno = 0;
  bool ok = readWhole(file, text);
  ErrorPtr err;
  if (!ok) err = errnoOr(EIO);
  fclose(file);
  return err;
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  std::string text;
  // Not a fifo's writer, nor a terminal that would become ours to control.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errnoOr(EIO);
  struct stat st;
  ErrorPtr err;
  if (fstat(fd, &st) != 0) {
    err = errnoOr(EIO);
  } else if (!S_ISREG(st.st_mode)) {
    err = SysError::fromCode(EINVAL);
  } else {
    // One byte more than allowed tells a file that is too large, even one that grows meanwhile.
    char buffer[4096];
    while (true) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errnoOr(EIO);
        break;
      }
      if (n == 0) break;
      if (text.size() + static_cast<size_t>(n) > maxBytes) {
        err = SysError::fromCode(EFBIG);
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (!Error::isOK(err)) return err;
  return text;
}

ErrorPtr writeFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errnoOr(EIO);
  if (!text.empty()) {
    errno = 0;
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) != text.size()) {
      // A partial write leaves errno alone; the usual cause is a full device.
      ErrorPtr err = n < 0 ? errnoOr(EIO) : SysError::fromCode(ENOSPC);
      close(fd);
      return err;
    }
  }
  if (close(fd) != 0) return errnoOr(EIO);
  return ErrorPtr();
}

static bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    errno = 0;
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == 0) errno = EIO;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Until its directory is synced, a rename or an unlink may be undone by a power cut.
static void syncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

ErrorPtr replaceFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary name starts with a dot: a scan of the directory (the alert fetch, cron) never
  // takes a half-written or orphaned temporary file for a real entry.
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string temp = path.substr(0, base) + "." + path.substr(base) + ".tmpXXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return errnoOr(EIO);
  ErrorPtr err;
  // fchmod, not the open mode: the umask must not change the mode the caller asked for.
  if (!writeAll(fd, text.data(), text.size()) || fchmod(fd, mode) != 0 || fsync(fd) != 0) {
    err = errnoOr(EIO);
    close(fd);
  } else if (close(fd) != 0) {
    err = errnoOr(EIO);
  } else if (rename(temp.c_str(), path.c_str()) != 0) {
    err = errnoOr(EIO);
  }
  if (err) {
    unlink(temp.c_str());
    return err;
  }
  // Make the rename itself durable; a directory that cannot be synced still holds a complete file.
  syncDirectoryOf(path);
  return ErrorPtr();
}

ErrorPtr removeFile(const std::string& path) {
  ErrorPtr err;
  if (unlink(path.c_str()) != 0) err = errnoOr(EIO);
  // Also for a missing file: another run's removal may not have reached the disk yet.
  syncDirectoryOf(path);
  return err;
}

// ---- files in world-writable directories

namespace {

constexpr unsigned renameExchange = 1u << 1; // RENAME_EXCHANGE of renameat2; not every C library names it

// "<dir>/.<name>.": fresh names beside a path are dot files, which directory scans skip.
std::string besidePrefix(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, base) + "." + path.substr(base) + ".";
}

std::string randomSuffix() {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Unguessable names only spare retries: O_EXCL is what keeps a planted name out.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bits = static_cast<uint64_t>(now.tv_nsec) * 2654435761u ^ static_cast<uint64_t>(getpid()) << 32;
  }
  return stringFormat("%012llx", static_cast<unsigned long long>(bits & 0xFFFFFFFFFFFFull));
}

// A new file under a fresh name beside `path`; a name someone else took is passed over.
int createBeside(const std::string& path, mode_t mode, std::string& temp) {
  for (int attempt = 0; attempt < 16; attempt++) {
    temp = besidePrefix(path) + randomSuffix();
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Renames `temp` over `path`. A directory cannot be renamed over: it is exchanged with `temp`,
// which leaves it at the fresh name; where the file system cannot exchange, it is first moved
// over an empty directory of ours.
ErrorPtr putInPlace(const std::string& temp, const std::string& path) {
  for (int attempt = 0; attempt < 4; attempt++) {
    if (rename(temp.c_str(), path.c_str()) == 0) return ErrorPtr();
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return errnoOr(EIO);
    if (syscall(SYS_renameat2, AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), renameExchange) == 0) {
      LOG(LOG_ERR, "Moved the directory at %s aside to %s", path.c_str(), temp.c_str());
      return ErrorPtr();
    }
    if (errno == ENOENT) continue; // gone meanwhile
    if (errno != EINVAL && errno != ENOSYS) return errnoOr(EIO);
    std::string aside = besidePrefix(path) + "XXXXXX";
    if (!mkdtemp(&aside[0])) return errnoOr(EIO);
    if (rename(path.c_str(), aside.c_str()) == 0) {
      LOG(LOG_ERR, "Moved the directory at %s aside to %s", path.c_str(), aside.c_str());
    } else {
      int e = errno;
      rmdir(aside.c_str());
      if (e == EBUSY) return SysError::fromCode(e);
    }
  }
  return SysError::fromCode(EEXIST);
}

} // namespace

ErrorPtr createFileAnew(const std::string& path, mode_t mode, int& fd, const std::string& text) {
  fd = -1;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
      !(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1))
    LOG(LOG_ERR, "Replacing %s: not a regular file of root's with one link", path.c_str());
  std::string temp;
  int created = createBeside(path, mode, temp);
  if (created < 0) return errnoOr(EIO);
  errno = 0;
  ErrorPtr err = writeAll(created, text.data(), text.size()) ? putInPlace(temp, path) : errnoOr(ENOSPC);
  if (!Error::isOK(err)) {
    close(created);
    unlink(temp.c_str());
    return err;
  }
  fd = created;
  return ErrorPtr();
}

ErrorPtr writeFileAnew(const std::string& path, const std::string& text, mode_t mode) {
  int fd;
  ErrorPtr err = createFileAnew(path, mode, fd, text);
  if (Error::isOK(err) && close(fd) != 0) err = errnoOr(EIO);
  return err;
}

void removeIfStill(const std::string& path, int fd) {
  struct stat mine, there;
  if (fstat(fd, &mine) == 0 && lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
      mine.st_ino == there.st_ino)
    unlink(path.c_str());
}

bool isTrustedFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool isRootsPrivateFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

namespace {

const char* const trustedRule = "not a regular file of root's with one link, writable by root alone";
const char* const privateRule = "not a regular file of root's that only root can open";

Result<int> openForReading(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return fd;
  int err = errno;
  if (err != ENOENT) LOG(LOG_ERR, "Not trusting %s: %s", path.c_str(), strerror(err));
  return SysError::fromCode(err != 0 ? err : EIO, ("Not trusting " + path + ": ").c_str());
}

// `fd` when `believed`, else the reason, logged, and `fd` closed.
Result<int> believedOrClosed(int fd, bool believed, const std::string& path, const char* rule) {
  if (believed) return fd;
  LOG(LOG_ERR, "Not trusting %s: %s", path.c_str(), rule);
  close(fd);
  return makeError(1, "Not trusting " + path + ": " + rule);
}

} // namespace

Result<int> openTrustedFile(const std::string& path) {
  Result<int> fd = openForReading(path);
  if (!fd) return fd;
  return believedOrClosed(*fd, isTrustedFile(*fd), path, trustedRule);
}

Result<int> openMadeFile(const std::string& path, int made) {
  Result<int> fd = openForReading(path);
  if (!fd) return fd;
  struct stat st, ours;
  bool same = fstat(*fd, &st) == 0 && fstat(made, &ours) == 0 && st.st_dev == ours.st_dev && st.st_ino == ours.st_ino &&
              S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return believedOrClosed(*fd, same || isTrustedFile(*fd), path, trustedRule);
}

// The first line of a believed file, white space removed at both ends; false for a file not
// believed (or missing) and one without a line.
static bool firstLineOf(const Result<int>& fd, std::string& line) {
  if (!fd) return false;
  FILE* file = fdopen(*fd, "r");
  if (!file) {
    close(*fd);
    return false;
  }
  std::string first;
  bool ok = readLine(file, first);
  fclose(file);
  if (ok) line = trim(first);
  return ok;
}

bool readTrustedFirstLine(const std::string& path, std::string& line) {
  return firstLineOf(openTrustedFile(path), line);
}

bool readPrivateFirstLine(const std::string& path, std::string& line) {
  Result<int> fd = openForReading(path);
  return firstLineOf(fd ? believedOrClosed(*fd, isRootsPrivateFile(*fd), path, privateRule) : fd, line);
}

} // namespace qz7
