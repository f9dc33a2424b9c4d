#include "files.hpp"

#include "logger.hpp"
#include "strings.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
  std::string dir =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return ErrorPtr();
}

// ---- files in world-writable directories

ErrorPtr writeFileAnew(const std::string& path, const std::string& text, mode_t mode) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return errnoOr(EIO);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errnoOr(EIO);
  errno = 0;
  bool written = writeAll(fd, text.data(), text.size());
  ErrorPtr err = written ? ErrorPtr() : errnoOr(ENOSPC);
  if (close(fd) != 0 && Error::isOK(err)) err = errnoOr(EIO);
  return err;
}

bool isTrustedFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int openTrustedFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) LOG(LOG_ERR, "Not trusting %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  if (!isTrustedFile(fd)) {
    LOG(LOG_ERR, "Not trusting %s: not a regular file owned by root and writable by root alone", path.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

// `read` on the stream of a trusted file; false for an untrusted or missing one.
template <class Read> static bool readTrusted(const std::string& path, Read read) {
  int fd = openTrustedFile(path);
  if (fd < 0) return false;
  FILE* file = fdopen(fd, "r");
  if (!file) {
    close(fd);
    return false;
  }
  bool ok = read(file);
  fclose(file);
  return ok;
}

bool readTrustedFirstLine(const std::string& path, std::string& line) {
  std::string first;
  if (!readTrusted(path, [&first](FILE* file) { return readLine(file, first); })) return false;
  line = trim(first);
  return true;
}

} // namespace qz7
