// The lock that serialises the update script's users across processes.
#pragma once

namespace qz7 {

/// The update script and the probe result file have fixed names: a second process (cron's check
/// beside the web UI's, or a check beside an upgrade) would replace the script between another's
/// verification and its run. Whoever writes, downloads or runs them holds this lock, an exclusive
/// flock on /tmp/qz7uds.lock, until the process ends or becomes the script.
class UpdateScriptLock {
  int fd_ = -1;
  bool held_ = false;

public:
  UpdateScriptLock() = default;
  UpdateScriptLock(const UpdateScriptLock&) = delete;
  UpdateScriptLock& operator=(const UpdateScriptLock&) = delete;
  ~UpdateScriptLock();

  /// True once the lock is held (at once when it was already); false while another holds it.
  bool tryLock();
};

} // namespace qz7
