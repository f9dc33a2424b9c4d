// SPDX-License-Identifier: ISC
// The lock that serialises the update script's users across processes.
#pragma once

#include "error.hpp"

namespace qz7 {

/// The update script and the probe result file have fixed names: a second process (cron's check
/// beside the web UI's, or a check beside an upgrade) would replace the script between another's
/// verification and its run. Whoever writes, downloads or runs them holds this lock, an exclusive
/// flock on /tmp/qz7uds.lock, until the process ends; the final phase hands it to the script.
/// The lock is never optional. A lock file counts when nobody but root can open it (0600 or
/// stricter, isRootsPrivateFile), whatever its link count: a second name lets nobody flock it,
/// and root never replaces such a file, so all root runs meet on it. Anything else at that name
/// (a file others can open and so hold, a socket, a directory) is replaced by a file of root's.
class UpdateScriptLock {
  int fd_ = -1;
  bool held_ = false;

  ErrorPtr openLockFile();

public:
  UpdateScriptLock() = default;
  UpdateScriptLock(const UpdateScriptLock&) = delete;
  UpdateScriptLock& operator=(const UpdateScriptLock&) = delete;
  ~UpdateScriptLock();

  /// `held`: true once the lock is held (at once when it was already), false while another
  /// holds it. An error when no lock file of root's can be put at the name.
  ErrorPtr tryLock(bool& held);
  /// Before the process becomes the script: the script inherits the lock and holds it until it
  /// and everything it started have ended.
  void passOnAcrossExec();
};

} // namespace qz7
