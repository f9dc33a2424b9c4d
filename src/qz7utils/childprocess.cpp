// SPDX-License-Identifier: ISC
// Child processes of the main loop: start, reap by polling, deliver status and output together.
#include "mainloop.hpp"

#include "fdcomm.hpp"
#include "logger.hpp"
#include "strings.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qz7 {

ErrorPtr ExecError::forStatus(int status) {
  if (WIFSIGNALED(status)) {
    // Not a success: report it the way the shell does.
    int sig = WTERMSIG(status);
    return ErrorPtr(new ExecError(128 + sig, stringFormat("terminated by signal %d (%s)", sig, strsignal(sig))));
  }
  int code = (status >> 8) & 0xff;
  if (code == 0) return ErrorPtr();
  return ErrorPtr(new ExecError(code));
}

void closeDescriptorsAbove2() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  for (int fd = getdtablesize(); fd >= 3; fd--)
    close(fd);
}

namespace {

// Everything the child needs, prepared before the fork: the child shares our memory until it
// has exec'd (vfork), so it only reads this and makes system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int pipeWrite; // -1: stdout as `output` says
  ChildFd output;
  ChildFd errorOutput;
  ChildFd input;
  bool ownGroup;       // leads a process group of its own
  sigset_t signalMask; // to restore before execve
};

void redirect(ChildFd from, int target, int nullFlags) {
  if (from.isInherited()) return;
  int fd = from.isDevNull() ? open("/dev/null", nullFlags) : from.fd();
  if (fd >= 0 && fd != target) {
    dup2(fd, target);
    close(fd);
  }
}

[[noreturn]] void execChild(const ChildPlan& plan) {
  // Our signal handlers must not run in the child before it execs.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)
      sigaction(sig, &dfl, nullptr);
  }
  sigprocmask(SIG_SETMASK, &plan.signalMask, nullptr);
  // Before the parent can go on (vfork): the group exists whenever the parent may signal it.
  if (plan.ownGroup) setpgid(0, 0);
  if (plan.pipeWrite >= 0)
    dup2(plan.pipeWrite, STDOUT_FILENO);
  else
    redirect(plan.output, STDOUT_FILENO, O_WRONLY);
  redirect(plan.errorOutput, STDERR_FILENO, O_WRONLY);
  redirect(plan.input, STDIN_FILENO, O_RDONLY);
  closeDescriptorsAbove2();
  execve(plan.path, plan.argv, plan.envp);
  _exit(127);
}

} // namespace

pid_t MainLoop::fork_and_execve(ExecCallback callback, const char* path, char* const argv[],
                                const ChildOptions& options) {
  LOG(LOG_DEBUG, "fork_and_execve: preparing to fork for executing '%s' now", path);
  bool pipeBackStdOut = options.collectOutput;
  int pipeFds[2] = {-1, -1};
  if (pipeBackStdOut && pipe2(pipeFds, O_CLOEXEC) < 0) {
    ErrorPtr err = SysError::fromErrno();
    if (callback) callback(err, std::string());
    return -1;
  }
  bool ownGroup = static_cast<bool>(callback);
  ChildPlan plan{path,          argv,           options.envp ? options.envp : environ,
                 pipeFds[1],    options.output, options.errorOutput,
                 options.input, ownGroup,       {}};
  // vfork: no copy of our address space for a child that only execs. All signals stay
  // blocked until the child has reset our handlers.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &plan.signalMask);
  pid_t pid = vfork();
  if (pid == 0) execChild(plan);
  int forkErrno = errno;
  // The parent sets the group too: where vfork is only a fork (qemu-user), the child may not
  // have run yet. After the child's exec this fails harmlessly, the group then exists.
  if (pid > 0 && plan.ownGroup) setpgid(pid, pid);
  pthread_sigmask(SIG_SETMASK, &plan.signalMask, nullptr);
  if (pid < 0) {
    ErrorPtr err = SysError::fromCode(forkErrno);
    if (pipeBackStdOut) {
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    if (callback) callback(err, std::string());
    return -1;
  }
  LOG(LOG_DEBUG, "fork_and_execve: parent: child pid=%d", pid);
  FdStringCollectorPtr collector;
  if (pipeBackStdOut) {
    LOG(LOG_DEBUG, "fork_and_execve: parent will now set up pipe string collector");
    close(pipeFds[1]);
    if (options.outputPipe) {
      *options.outputPipe = pipeFds[0];
    } else {
      collector = new FdStringCollector(*this);
      collector->attachFd(pipeFds[0]);
    }
  }
  LOG(LOG_DEBUG, "fork_and_execve: now calling waitForPid(%d)", pid);
  waitForPid([this, callback, collector, logOutput = options.logOutput](
                 pid_t p, int status) { execChildTerminated(callback, collector, logOutput, p, status); },
             pid);
  auto wait = waitHandlers_.find(pid);
  if (wait != waitHandlers_.end()) wait->second.ownGroup = ownGroup;
  return pid;
}

pid_t MainLoop::fork_and_shell(ExecCallback callback, const char* commandLine, const ChildOptions& options) {
  char* args[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(commandLine), nullptr};
  return fork_and_execve(std::move(callback), "/bin/sh", args, options);
}

bool MainLoop::checkWait() {
  if (waitHandlers_.empty()) return true;
  int status = 0;
  pid_t pid = waitpid(-1, &status, WNOHANG);
  if (pid > 0) {
    LOG(LOG_DEBUG, "checkWait: child pid=%d reports exit status %d", pid, status);
    auto pos = waitHandlers_.find(pid);
    if (pos == waitHandlers_.end()) return true;
    ChildWaitHandler handler = std::move(pos->second.handler);
    endWait(pos);
    LOG(LOG_DEBUG, "- calling wait handler for pid=%d now with status=%d", pid, status);
    MLTime t0 = monotonicNow();
    handler(pid, status);
    waitHandlerTime_ += monotonicNow() - t0;
    return false;
  }
  if (pid == 0) return true;
  if (errno == ECHILD) {
    LOG(LOG_WARNING, "checkWait: pending handlers but no children any more -> ending all waits WITH FAKE STATUS 0 "
                     "- probably SIGCHLD ignored?");
    std::vector<std::pair<pid_t, ChildWaitHandler>> waits;
    while (!waitHandlers_.empty()) {
      auto pos = waitHandlers_.begin();
      waits.emplace_back(pos->first, std::move(pos->second.handler));
      endWait(pos);
    }
    MLTime t0 = monotonicNow();
    for (auto& w : waits) {
      LOG(LOG_DEBUG, "- calling wait handler for pid=%d now WITH FAKE STATUS 0", w.first);
      w.second(w.first, 0);
    }
    waitHandlerTime_ += monotonicNow() - t0;
    return true;
  }
  LOG(LOG_DEBUG, "checkWait: waitpid returns error %s", strerror(errno));
  return true;
}

void MainLoop::execChildTerminated(ExecCallback callback, FdStringCollectorPtr collector, bool logOutput, pid_t pid,
                                   int status) {
  LOG(LOG_DEBUG, "execChildTerminated: pid=%d, aStatus=%d", pid, status);
  if (!callback) {
    if (collector) collector->detachAndClose();
    return;
  }
  LOG(LOG_DEBUG, "- callback set, execute it");
  ErrorPtr error = ExecError::forStatus(status);
  if (collector) {
    LOG(LOG_DEBUG, "- aAnswerCollector: starting collectToEnd");
    collector->collectToEnd([this, callback, collector, logOutput, error](ErrorPtr) {
      childAnswerCollected(callback, collector, logOutput, error);
    });
  } else {
    LOG(LOG_DEBUG, "- no aAnswerCollector: callback immediately");
    callback(error, std::string());
  }
}

void MainLoop::childAnswerCollected(ExecCallback callback, FdStringCollectorPtr collector, bool logOutput,
                                    ErrorPtr error) {
  LOG(LOG_DEBUG, "childAnswerCollected: error = %s", Error::textOf(error).c_str());
  collector->detachAndClose();
  std::string output = std::move(collector->collected);
  if (logOutput)
    LOG(LOG_DEBUG, "- Answer = %s", output.c_str());
  else
    LOG(LOG_DEBUG, "- Answer: %zu bytes, not shown", output.size());
  callback(error, output);
}

} // namespace qz7
