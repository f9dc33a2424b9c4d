// SPDX-License-Identifier: ISC
#include "device/scriptlock.hpp"

#include "device/paths.hpp"
#include "files.hpp"
#include "logger.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz7 {

UpdateScriptLock::~UpdateScriptLock() {
  if (fd_ >= 0) close(fd_);
}

static bool stillAtPath(int fd, const char* path) {
  struct stat mine, there;
  return fstat(fd, &mine) == 0 && lstat(path, &there) == 0 && mine.st_dev == there.st_dev &&
         mine.st_ino == there.st_ino;
}

ErrorPtr UpdateScriptLock::openLockFile() {
  const char* path = device::tmp::updateScriptLock;
  // Only ever flocked: opened for reading, never written.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0 && isRootsPrivateFile(fd)) {
    fd_ = fd;
    return ErrorPtr();
  }
  if (fd >= 0) close(fd);
  // Whatever else stands there (a socket, a directory, a link, a file someone else can open and
  // so flock) is replaced in one rename; tryLock then holds it only while it is still at the name.
  if (fd >= 0 || errno != ENOENT)
    LOG(LOG_ERR, "Not trusting %s: not a regular file of root's that only root can open; replacing it", path);
  ErrorPtr error = createFileAnew(path, 0600, fd_);
  if (Error::isOK(error)) return error;
  return makeError(1, stringFormat("Cannot make the update script lock %s: %s", path, error->descriptionText()));
}

ErrorPtr UpdateScriptLock::tryLock(bool& held) {
  for (int attempt = 0; !held_ && attempt < 8; attempt++) {
    if (fd_ < 0) {
      ErrorPtr error = openLockFile();
      if (!Error::isOK(error)) return error;
    }
    bool locked = flock(fd_, LOCK_EX | LOCK_NB) == 0;
    // Only the file at the name counts: another run may have replaced it since we opened it.
    if (stillAtPath(fd_, device::tmp::updateScriptLock)) {
      held_ = locked;
      held = held_;
      return ErrorPtr();
    }
    close(fd_);
    fd_ = -1;
  }
  held = held_;
  if (held_) return ErrorPtr();
  return makeError(1, stringFormat("Cannot take the update script lock %s: replaced again and again",
                                   device::tmp::updateScriptLock));
}

void UpdateScriptLock::passOnAcrossExec() {
  if (fd_ >= 0 && held_) fcntl(fd_, F_SETFD, 0);
}

} // namespace qz7
