#include "device/scriptlock.hpp"

#include "device/paths.hpp"
#include "logger.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qz7 {

UpdateScriptLock::~UpdateScriptLock() {
  if (fd_ >= 0) close(fd_);
}

bool UpdateScriptLock::tryLock() {
  if (held_) return true;
  const char* path = device::tmp::updateScriptLock;
  if (fd_ < 0) {
    fd_ = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // No worse than without the lock; only a process that can write /tmp can cause this.
      LOG(LOG_WARNING, "Cannot open %s (%s): update script runs are not serialised", path, strerror(errno));
      held_ = true;
      return true;
    }
  }
  held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
  return held_;
}

} // namespace qz7
