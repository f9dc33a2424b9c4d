// SPDX-License-Identifier: ISC
#include "update/script.hpp"

#include "definitions/keys.hpp"
#include "device/paths.hpp"
#include "logger.hpp"
#include "strings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Waits for the lock on the update script and runs the script through /bin/sh, either as a child
// whose output is logged or in place of this process. lockUpdateScript retries on the main loop
// and answers through its callback; runUpdateScript does not take the lock itself, so that step
// belongs before it. The script's environment joins the inherited variables with values from the
// unit's definitions and from the run.
extern char** environ;

namespace qz7 {

static const MLTime lockRetryInterval = 100 * MilliSecond;

// `locked` may run before this function returns, when the first try gets the lock or fails with an
// error; otherwise the timer calls it. `ctx` is captured by reference and must outlive the wait.
void lockUpdateScript(ToolContext& ctx, std::function<void(ErrorPtr error)> locked) {
  bool held = false;
  ErrorPtr error = ctx.scriptLock.tryLock(held);
  if (!Error::isOK(error) || held) {
    locked(error);
    return;
  }
  LOG(LOG_NOTICE, "update script in use by another process: waiting for it");
  MLTime giveUp = MainLoop::now() + updateScriptLockWait;
  ctx.loop.scheduleIn(
      [&ctx, locked, giveUp](MLTimer& timer, MLTime now) {
        // The lock is tried before the clock is looked at, so one that comes free just at the
        // deadline is still taken. An error from the lock ends the wait at once instead of being
        // retried.
        bool held = false;
        ErrorPtr error = ctx.scriptLock.tryLock(held);
        if (!Error::isOK(error) || held) {
          locked(error);
        } else if (now >= giveUp) {
          locked(makeError(1, stringFormat("update script in use by another process for %d minutes: given up",
                                           static_cast<int>(updateScriptLockWait / (60 * Second)))));
        } else {
          ctx.loop.repeatTimer(timer, lockRetryInterval);
        }
      },
      lockRetryInterval);
}

std::vector<std::string> updateScriptEnvironment(const Definitions& defs, const ScriptRun& run, char** inherited) {
  std::vector<std::string> added = {
      stringFormat("QZ7_FWKEY=%llu", static_cast<unsigned long long>(run.fwkey)),
      "QZ7_VERSION=" + run.version,
      "QZ7_OLD_VERSION=" + defs.definitionText(def::FIRMWARE_VERSION),
      "QZ7_FEED=" + run.feed,
      "QZ7_OLD_FEED=" + defs.definitionText(def::FIRMWARE_FEED),
      "QZ7_GTIN=" + defs.definitionText(def::PRODUCT_GTIN),
      "QZ7_MODEL=" + defs.definitionText(def::PRODUCT_MODEL),
      "QZ7_VARIANT=" + defs.definitionText(def::PRODUCT_VARIANT),
      "QZ7_PRODUCER=" + defs.definitionText(def::PRODUCER),
      "QZ7_PLATFORM=" + defs.definitionText(def::PLATFORM_NAME),
      "QZ7_PLATFORM_ID=" + defs.definitionText(def::PLATFORM_IDENTIFIER),
      "QZ7_PRODUCT_ID=" + defs.definitionText(def::PRODUCT_IDENTIFIER),
  };
  // An inherited variable of the same name would come first and win in most shells' lookup:
  // the script must see exactly the values we give it.
  std::vector<std::string> env;
  for (char** e = inherited; e && *e; ++e) {
    const char* eq = strchr(*e, '=');
    size_t nameLength = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
    bool ours = false;
    // The '=' must follow right after the name: an inherited QZ7_PLATFORM (12 characters) matches
    // our "QZ7_PLATFORM=" but not QZ7_PLATFORM_ID, which has '_' at that place.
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
  // One call marks the whole range; if the kernel refuses it, the slower ways below take over.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#elif defined(SYS_close_range)
  if (syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
      int fd = atoi(entry->d_name);
      // The listing's own descriptor is left to closedir(). The entries "." and ".." become 0 in
      // atoi and fail the first test.
      if (fd > 2 && fd != own) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    closedir(dir);
    return;
  }
  // Without /proc every possible number is tried; fcntl merely fails on those that are not open.
  for (int fd = getdtablesize(); fd >= 3; fd--)
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void runUpdateScript(ToolContext& ctx, const ScriptRun& run, ScriptCallback done) {
  LOG(LOG_NOTICE, "%sing maintainance script with arg='%s'", run.replaceProcess ? "exec-" : "fork",
      run.phase ? run.phase : "");
  std::vector<std::string> env = updateScriptEnvironment(ctx.defs, run, environ);
  // These pointers lead into the strings of `env`, which must neither change nor go away while
  // `envp` is in use.
  std::vector<char*> envp;
  for (auto& e : env)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string command = device::tmp::updateScript;
  if (run.phase) command += stringFormat(" %s", run.phase);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), &command[0], nullptr};

  if (run.replaceProcess) {
    // A successful execve discards whatever stdio still has buffered, so it is written out first.
    fflush(stdout);
    fflush(stderr);
    // Must come before the lock is passed on: run afterwards, it would mark the lock's descriptor
    // close-on-exec again with the rest.
    closeAbove2OnExec();
    // The script runs under the lock to its end: nobody may replace it while the shell opens it.
    ctx.scriptLock.passOnAcrossExec();
    execve("/bin/sh", argv, envp.data());
    ErrorPtr error = SysError::fromErrno("execve() into update script failed");
    if (done) done(error);
    return;
  }
  ctx.loop.fork_and_execve(
      [done](ErrorPtr error, const std::string& output) {
        LOG(LOG_NOTICE, "maintainance script returned on stdout: %s", output.c_str());
        if (done) done(error);
      },
      "/bin/sh", argv,
      ChildOptions().withEnvironment(envp.data()).collectingOutput().withErrorOutput(ChildFd::devNull()));
}

} // namespace qz7
