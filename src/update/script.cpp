#include "update/script.hpp"

#include "logger.hpp"
#include "utils.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

namespace qz7 {

static const char* const scriptPath = "/tmp/qz7uds.sh";
static const char* const lockPath = "/tmp/qz7uds.lock";
static const MLTime lockRetryInterval = 100 * MilliSecond;

static int lockFd = -1;
static bool lockHeld = false;

static bool tryLockUpdateScript() {
  if (lockHeld) return true;
  if (lockFd < 0) {
    lockFd = open(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0) {
      // No worse than without the lock; only a process that can write /tmp can cause this.
      LOG(LOG_WARNING, "Cannot open %s (%s): update script runs are not serialised", lockPath, strerror(errno));
      lockHeld = true;
      return true;
    }
  }
  lockHeld = flock(lockFd, LOCK_EX | LOCK_NB) == 0;
  return lockHeld;
}

void lockUpdateScript(QZ7maintd_int& app, std::function<void()> locked) {
  if (tryLockUpdateScript()) {
    locked();
    return;
  }
  LOG(LOG_NOTICE, "update script in use by another process: waiting for it");
  app.loop().scheduleIn(
      [&app, locked](MLTimer& timer, MLTime) {
        if (!tryLockUpdateScript()) {
          app.loop().repeatTimer(timer, lockRetryInterval);
          return;
        }
        locked();
      },
      lockRetryInterval);
}

std::vector<std::string> updateScriptEnvironment(QZ7maintd_int& app, uint64_t fwkey, char** inherited) {
  const UpgradeTarget& target = app.upgradeTarget();
  std::vector<std::string> added = {
      stringFormat("QZ7_FWKEY=%llu", static_cast<unsigned long long>(fwkey)),
      "QZ7_VERSION=" + target.version,
      "QZ7_OLD_VERSION=" + app.definitionText("FIRMWARE_VERSION"),
      "QZ7_FEED=" + target.feed,
      "QZ7_OLD_FEED=" + app.definitionText("FIRMWARE_FEED"),
      "QZ7_GTIN=" + app.definitionText("PRODUCT_GTIN"),
      "QZ7_MODEL=" + app.definitionText("PRODUCT_MODEL"),
      "QZ7_VARIANT=" + app.definitionText("PRODUCT_VARIANT"),
      "QZ7_PRODUCER=" + app.definitionText("PRODUCER"),
      "QZ7_PLATFORM=" + app.definitionText("PLATFORM_NAME"),
      "QZ7_PLATFORM_ID=" + app.definitionText("PLATFORM_IDENTIFIER"),
      "QZ7_PRODUCT_ID=" + app.definitionText("PRODUCT_IDENTIFIER"),
  };
  // An inherited variable of the same name would come first and win in most shells' lookup:
  // the script must see exactly the values we give it.
  std::vector<std::string> env;
  for (char** e = inherited; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    size_t nameLength = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
    bool ours = false;
    for (const auto& a : added)
      if (a.size() > nameLength && a[nameLength] == '=' && a.compare(0, nameLength, *e, nameLength) == 0) ours = true;
    if (!ours) env.emplace_back(*e);
  }
  env.insert(env.end(), added.begin(), added.end());
  return env;
}

// Every descriptor above 2 is to be closed by the execve itself: should the execve fail, the
// main loop still has its own descriptors for the failure report.
static void closeAbove2OnExec() {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#elif defined(SYS_close_range)
  if (syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
      int fd = atoi(entry->d_name);
      if (fd > 2 && fd != own) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    closedir(dir);
    return;
  }
  for (int fd = getdtablesize(); fd >= 3; fd--)
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void runUpdateScript(QZ7maintd_int& app, ScriptCallback done, uint64_t fwkey, bool replaceProcess, const char* phase) {
  LOG(LOG_NOTICE, "%sing maintainance script with arg='%s'", replaceProcess ? "exec-" : "fork", phase ? phase : "");
  std::vector<std::string> env = updateScriptEnvironment(app, fwkey, environ);
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string command = scriptPath;
  if (phase) command += stringFormat(" %s", phase);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), &command[0], nullptr};

  if (replaceProcess) {
    fflush(stdout);
    fflush(stderr);
    closeAbove2OnExec();
    execve("/bin/sh", argv, envp.data());
    ErrorPtr error = SysError::fromErrno("execve() into update script failed");
    if (done) done(error);
    return;
  }
  app.loop().fork_and_execve(
      [done](ErrorPtr error, const std::string& output) {
        LOG(LOG_NOTICE, "maintainance script returned on stdout: %s", output.c_str());
        if (done) done(error);
      },
      "/bin/sh", argv, envp.data(), true, nullptr, 0, -1);
}

} // namespace qz7
