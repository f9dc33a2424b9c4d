// SPDX-License-Identifier: ISC
// The single-threaded event loop: timers, descriptor watches, child waits.
#pragma once

#include "error.hpp"
#include "qz7obj.hpp"

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

struct pollfd;

namespace qz7 {

/// Microseconds. Loop time is monotonic; Unix time comes from the real-time clock.
using MLTime = int64_t;
constexpr MLTime Never = 0;
constexpr MLTime Infinite = -1;
constexpr MLTime MilliSecond = 1000;
constexpr MLTime Second = 1000000;

class MLTimer;
using TimerHandler = std::function<void(MLTimer& timer, MLTime now)>;
using FdPollHandler = std::function<bool(int fd, int pollFlags)>;
using ChildWaitHandler = std::function<void(pid_t pid, int status)>;
/// Completion of a child: error (ExecError with the exit status, or a start failure) and collected output.
using ExecCallback = std::function<void(ErrorPtr error, const std::string& output)>;

class MLTimer {
public:
  int32_t ticket = 0;
  MLTime executionTime = Never;
  MLTime tolerance = 0;
  TimerHandler handler;
  bool reinsert = false;
};

/// Modes of MainLoop::repeatTimer; n >= 0 means "skip at most n intervals".
enum RepeatMode : int { atAbsoluteTime = -3, restartFromNow = -2, keepPhaseOrRestart = -1 };

/// Holds one timer's ticket and cancels it when reassigned or destroyed.
class TimerTicket {
  int32_t ticket_ = 0;

public:
  TimerTicket() = default;
  TimerTicket(const TimerTicket&) = delete;
  TimerTicket& operator=(const TimerTicket&) = delete;
  ~TimerTicket() { cancel(); }
  operator int32_t() const { return ticket_; }
  /// Cancels the current timer, then holds the new ticket.
  TimerTicket& operator=(int32_t ticket);
  /// True when a pending timer was removed.
  bool cancel();
  /// Forgets the ticket without cancelling.
  void defuse() { ticket_ = 0; }
};

/// Exit status of a child that did not exit with 0 (code = status byte, or 128 + signal).
class ExecError : public Error {
public:
  using Error::Error;
  static constexpr const char* domainName = "ExecError";
  const char* domain() const override { return domainName; }
  /// Empty for a clean exit; else the error for the raw waitpid status.
  static ErrorPtr forStatus(int status);
  /// The exit status an ExecError carries; -1 for any other error, 0 for success.
  static long statusOf(const ErrorPtr& error) {
    if (Error::isOK(error)) return 0;
    return is<ExecError>(error) ? error->code() : -1;
  }
};

/// A child's standard input or error: ours, /dev/null, or a descriptor of ours (which the child
/// gets in its place).
class ChildFd {
  int fd_;
  explicit ChildFd(int fd) : fd_(fd) {}

public:
  static ChildFd inherit() { return ChildFd(-1); }
  static ChildFd devNull() { return ChildFd(-2); }
  static ChildFd descriptor(int fd) { return ChildFd(fd); }
  bool isInherited() const { return fd_ == -1; }
  bool isDevNull() const { return fd_ == -2; }
  int fd() const { return fd_; }
};

/// How a child is started: named settings, each with the plain default.
struct ChildOptions {
  /// The child's environment; null: ours.
  char* const* envp = nullptr;
  /// Standard output through a pipe, collected to the end and handed to the callback together
  /// with the exit status ...
  bool collectOutput = false;
  /// ... unless this is set: then the pipe's read end is handed here for the caller to read, and
  /// the callback gets no output.
  int* outputPipe = nullptr;
  ChildFd input = ChildFd::inherit();
  /// Standard output when it is not collected.
  ChildFd output = ChildFd::inherit();
  ChildFd errorOutput = ChildFd::inherit();
  /// The collected output goes to the debug log; off for a child whose command line or output
  /// carries a secret (a passphrase, a key).
  bool logOutput = true;

  ChildOptions& collectingOutput() {
    collectOutput = true;
    return *this;
  }
  ChildOptions& handingOutputTo(int* readEnd) {
    collectOutput = true;
    outputPipe = readEnd;
    return *this;
  }
  ChildOptions& withEnvironment(char* const* environment) {
    envp = environment;
    return *this;
  }
  ChildOptions& withInput(ChildFd from) {
    input = from;
    return *this;
  }
  ChildOptions& withOutput(ChildFd to) {
    output = to;
    return *this;
  }
  ChildOptions& withErrorOutput(ChildFd to) {
    errorOutput = to;
    return *this;
  }
  ChildOptions& withoutOutputLog() {
    logOutput = false;
    return *this;
  }
};

QZ7_DECLARE_PTR(FdStringCollector);
QZ7_DECLARE_PTR(ChildThreadWrapper);
QZ7_DECLARE_PTR(MainLoop);

class ChildThreadWrapper;
using WorkerRoutine = std::function<void(ChildThreadWrapper& thread)>;
using WorkerSignalHandler = std::function<void(ChildThreadWrapper& thread, uint8_t signal)>;

class MainLoop : public QZ7Obj {
  struct FdWatch {
    int pollFlags;
    FdPollHandler handler;
  };
  std::list<MLTimer> timers_;
  std::map<int, FdWatch> fdWatches_;
  std::vector<struct pollfd> pollFds_; // kept between cycles: no allocation per wake-up
  struct ChildWait {
    ChildWaitHandler handler;
    int pidFd;             // readable when the child has exited; -1 where the kernel has none
    bool ownGroup = false; // leads a process group of its own, ended with the loop (fork_and_execve)
  };
  std::map<pid_t, ChildWait> waitHandlers_;
  size_t waitsWithoutPidFd_ = 0;
  int32_t ticketCounter_ = 0;
  bool timersChanged_ = false;
  bool terminated_ = false;
  int exitCode_ = 0;
  MLTime loopStartTime_ = Never;
  MLTime childPollInterval_ = 0; // bounded wait for children without a pidfd, see runCycle
  // statistics
  MLTime statisticsStart_;
  MLTime ioHandlerTime_ = 0;
  MLTime waitHandlerTime_ = 0;
  MLTime threadSignalHandlerTime_ = 0;
  MLTime timedHandlerTime_ = 0;
  MLTime maxTimerExecutionDelay_ = 0;
  long timerHandlerTooLong_ = 0;
  long throttleCount_ = 0;
  long maxTimers_ = 0;

  MainLoop();
  friend class ChildThreadWrapper;

public:
  static constexpr MLTime throttleSleep = 20 * MilliSecond;
  static constexpr MLTime maxRunTime = 100 * MilliSecond;
  static constexpr MLTime maxCoalescing = Second;
  static constexpr MLTime waitCheckInterval = 100 * MilliSecond;

  /// The calling thread's loop, created on first use.
  static MainLoop& current();

  // Time
  static MLTime monotonicNow();
  static MLTime unixNow();
  static MLTime now() { return monotonicNow(); }
  static MLTime toUnixTime(MLTime loopTime);
  static MLTime fromUnixTime(MLTime unixTime);
  static void localTimeOf(MLTime loopTime, struct tm& t, double* fraction = nullptr);
  static std::string formatLocalTime(const char* format, MLTime loopTime, int fractionDigits = 0);
  static std::string describeTime(MLTime loopTime);
  static void sleepFor(MLTime duration);

  // Timers
  int32_t scheduleAt(TimerHandler handler, MLTime when, MLTime tolerance = 0);
  int32_t scheduleIn(TimerHandler handler, MLTime delay, MLTime tolerance = 0);
  void scheduleSoon(TimerHandler handler) { scheduleIn(std::move(handler), 0, 0); }
  void scheduleAt(TimerTicket& ticket, TimerHandler handler, MLTime when, MLTime tolerance = 0);
  void scheduleIn(TimerTicket& ticket, TimerHandler handler, MLTime delay, MLTime tolerance = 0);
  bool cancelTimer(int32_t ticket);
  bool moveTimer(int32_t ticket, MLTime when);
  bool moveTimerIn(int32_t ticket, MLTime delay) { return ticket != 0 && moveTimer(ticket, now() + delay); }
  /// Called from a timer handler to run the same timer again (see RepeatMode).
  int repeatTimer(MLTimer& timer, MLTime interval, MLTime tolerance = 0, int mode = keepPhaseOrRestart);
  size_t timerCount() const { return timers_.size(); }

  // Descriptor watches
  void watchFd(int fd, int pollFlags, FdPollHandler handler);
  void unwatchFd(int fd);
  /// Negative `clearFlags`: the flags become exactly `setFlags`.
  void changeWatchFlags(int fd, int setFlags, int clearFlags);

  // Child processes
  void waitForPid(ChildWaitHandler handler, pid_t pid);
  /// Starts a child; -1 when none was started (the callback then got the error).
  /// A child started with a callback is part of the work of this loop: it runs in a process
  /// group of its own, and when the loop ends before it has, the group gets SIGTERM, so that
  /// nothing the child started is left behind. A child without a callback is meant to outlive
  /// the loop (a shutdown line) and stays in our process group.
  pid_t fork_and_execve(ExecCallback callback, const char* path, char* const argv[],
                        const ChildOptions& options = ChildOptions());
  /// "/bin/sh -c commandLine".
  pid_t fork_and_shell(ExecCallback callback, const char* commandLine, const ChildOptions& options = ChildOptions());
  /// Reaps at most one child; false when a wait handler was called.
  bool checkWait();

  // Worker threads
  ChildThreadWrapperPtr startWorker(WorkerRoutine routine, WorkerSignalHandler signalHandler);

  // Running
  int run(bool resetTerminated = false);
  void terminate(int exitCode);
  bool isTerminated() const { return terminated_; }
  MLTime loopStartTime() const { return loopStartTime_; }
  std::string statisticsText();
  void resetStatistics();

private:
  bool runCycle();
  MLTime runDueTimers(MLTime budget);
  /// Moves the one timer in `node` into the list (nodes are moved, not reallocated).
  void insertTimer(std::list<MLTimer>& node);
  void pollIo(MLTime timeout);
  void endWait(std::map<pid_t, ChildWait>::iterator pos);
  /// SIGTERM to the process group of every child still waited for that leads one.
  void endChildGroups();
  void execChildTerminated(ExecCallback callback, FdStringCollectorPtr collector, bool logOutput, pid_t pid,
                           int status);
  void childAnswerCollected(ExecCallback callback, FdStringCollectorPtr collector, bool logOutput, ErrorPtr error);
};

/// Closes every descriptor above 2 (before execve).
void closeDescriptorsAbove2();

} // namespace qz7
