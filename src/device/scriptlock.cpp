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

// Removes what stands at `path` if it is still the object `st` describes (it may have been
// replaced meanwhile, by root too).
static void removeIfStill(const char* path, const struct stat& st) {
  struct stat there;
  if (lstat(path, &there) != 0 || there.st_dev != st.st_dev || there.st_ino != st.st_ino) return;
  if ((S_ISDIR(there.st_mode) ? rmdir(path) : unlink(path)) != 0)
    LOG(LOG_ERR, "Cannot remove %s: %s", path, strerror(errno));
}

bool UpdateScriptLock::openLockFile() {
  const char* path = device::tmp::updateScriptLock;
  for (int attempt = 0; attempt < 4; attempt++) {
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && isTrustedFile(fd)) {
      fd_ = fd;
      return true;
    }
    if (fd < 0 && errno == EEXIST) continue; // created by another just now: open that one
    struct stat st;
    bool found = fd >= 0 ? fstat(fd, &st) == 0 : (errno == ELOOP || errno == EISDIR) && lstat(path, &st) == 0;
    if (fd >= 0) close(fd);
    if (!found) return false;
    LOG(LOG_ERR, "Not trusting %s: not a regular file owned by root and writable by root alone; replacing it", path);
    removeIfStill(path, st);
  }
  return false;
}

bool UpdateScriptLock::tryLock() {
  if (held_) return true;
  if (fd_ < 0 && !openLockFile()) {
    // No worse than without the lock; only root can cause this now.
    LOG(LOG_WARNING, "Cannot open %s (%s): update script runs are not serialised", device::tmp::updateScriptLock,
        strerror(errno));
    held_ = true;
    return true;
  }
  held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
  return held_;
}

void UpdateScriptLock::passOnAcrossExec() {
  if (fd_ >= 0 && held_) fcntl(fd_, F_SETFD, 0);
}

} // namespace qz7
