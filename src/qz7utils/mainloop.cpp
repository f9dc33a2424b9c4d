// SPDX-License-Identifier: ISC
#include "mainloop.hpp"

#include "logger.hpp"
#include "strings.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace qz7 {

// ---- time

static MLTime clockNow(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<MLTime>(ts.tv_sec) * Second + ts.tv_nsec / 1000;
}

MLTime MainLoop::monotonicNow() {
  return clockNow(CLOCK_MONOTONIC);
}
MLTime MainLoop::unixNow() {
  return clockNow(CLOCK_REALTIME);
}
MLTime MainLoop::toUnixTime(MLTime loopTime) {
  return loopTime - monotonicNow() + unixNow();
}
MLTime MainLoop::fromUnixTime(MLTime unixTime) {
  return unixTime - unixNow() + monotonicNow();
}

void MainLoop::localTimeOf(MLTime loopTime, struct tm& t, double* fraction) {
  MLTime unix = toUnixTime(loopTime);
  time_t seconds = static_cast<time_t>(unix / Second);
  localtime_r(&seconds, &t);
  if (fraction) *fraction = static_cast<double>(unix) / Second - static_cast<double>(seconds);
}

std::string MainLoop::formatLocalTime(const char* format, MLTime loopTime, int fractionDigits) {
  struct tm t;
  double fraction;
  localTimeOf(loopTime, t, &fraction);
  std::string s = timeFormat(format, &t);
  if (fractionDigits != 0) {
    double scale = 1;
    for (int i = 0; i < fractionDigits; i++)
      scale *= 10;
    stringFormatAppend(s, ".%0*d", fractionDigits, static_cast<int>(scale * fraction));
  }
  return s;
}

std::string MainLoop::describeTime(MLTime loopTime) {
  if (loopTime == Infinite) return "Infinite";
  if (loopTime == Never) return "Never";
  return formatLocalTime("%Y-%m-%d %H:%M:%S", loopTime);
}

void MainLoop::sleepFor(MLTime duration) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(duration / Second);
  ts.tv_nsec = static_cast<long>((duration % Second) * 1000);
  nanosleep(&ts, nullptr);
}

// ---- loop object

MainLoop::MainLoop() : statisticsStart_(monotonicNow()) {}

MainLoop& MainLoop::current() {
  // One loop per thread, alive until the process ends.
  static thread_local MainLoop* loop = nullptr;
  if (!loop) {
    loop = new MainLoop();
    loop->addRef();
  }
  return *loop;
}

// ---- timers

TimerTicket& TimerTicket::operator=(int32_t ticket) {
  cancel();
  ticket_ = ticket;
  return *this;
}

bool TimerTicket::cancel() {
  if (ticket_ == 0) return false;
  // Tickets are numbered per loop, so this must run on the thread whose loop gave the ticket;
  // elsewhere the number could match a different timer.
  bool removed = MainLoop::current().cancelTimer(ticket_);
  ticket_ = 0;
  return removed;
}

int32_t MainLoop::scheduleAt(TimerHandler handler, MLTime when, MLTime tolerance) {
  std::list<MLTimer> node(1);
  MLTimer& timer = node.front();
  timer.ticket = ++ticketCounter_;
  timer.executionTime = when;
  timer.tolerance = tolerance;
  timer.handler = std::move(handler);
  int32_t ticket = timer.ticket;
  insertTimer(node);
  return ticket;
}

int32_t MainLoop::scheduleIn(TimerHandler handler, MLTime delay, MLTime tolerance) {
  return scheduleAt(std::move(handler), monotonicNow() + delay, tolerance);
}

void MainLoop::scheduleAt(TimerTicket& ticket, TimerHandler handler, MLTime when, MLTime tolerance) {
  ticket.cancel();
  ticket = scheduleAt(std::move(handler), when, tolerance);
}

void MainLoop::scheduleIn(TimerTicket& ticket, TimerHandler handler, MLTime delay, MLTime tolerance) {
  ticket.cancel();
  ticket = scheduleIn(std::move(handler), delay, tolerance);
}

void MainLoop::insertTimer(std::list<MLTimer>& node) {
  const MLTimer& timer = node.front();
  if (static_cast<long>(timers_.size()) + 1 > maxTimers_) maxTimers_ = static_cast<long>(timers_.size()) + 1;
  auto pos = timers_.end();
  if (!timers_.empty() && timer.executionTime < timers_.back().executionTime) {
    pos = timers_.begin();
    while (pos != timers_.end() && pos->executionTime <= timer.executionTime)
      ++pos;
  }
  timers_.splice(pos, node);
  timersChanged_ = true;
}

bool MainLoop::cancelTimer(int32_t ticket) {
  if (ticket == 0) return false;
  for (auto pos = timers_.begin(); pos != timers_.end(); ++pos) {
    if (pos->ticket == ticket) {
      timers_.erase(pos);
      timersChanged_ = true;
      return true;
    }
  }
  return false;
}

// Keeps the ticket and the handler. The node is taken out and inserted again, since changing the
// time in place would break the order. A timer whose handler is running is not in the list, so it
// is not found.
bool MainLoop::moveTimer(int32_t ticket, MLTime when) {
  if (ticket == 0) return false;
  for (auto pos = timers_.begin(); pos != timers_.end(); ++pos) {
    if (pos->ticket == ticket) {
      std::list<MLTimer> node;
      node.splice(node.end(), timers_, pos);
      node.front().executionTime = when;
      insertTimer(node);
      return true;
    }
  }
  return false;
}

// Sets the next time of a timer from within its handler; runDueTimers puts it back when reinsert
// is true. The result is 0 when the plan was kept, 1 when the time was reset from now, the number
// of skipped periods in the default case, and -1 when the timer ends.
int MainLoop::repeatTimer(MLTimer& timer, MLTime interval, MLTime tolerance, int mode) {
  MLTime now = monotonicNow();
  timer.tolerance = tolerance;
  int result = 0;
  switch (mode) {
  case atAbsoluteTime:
    // Here interval is a point in loop time, not a length.
    if (interval < now + tolerance) {
      timer.executionTime = now;
      result = 1;
    } else {
      timer.executionTime = interval;
    }
    break;
  case restartFromNow:
    timer.executionTime = now + interval;
    break;
  case keepPhaseOrRestart:
    // The old rhythm is kept if its next beat, plus tolerance, has not passed; otherwise counting
    // starts afresh from now.
    if (timer.executionTime + interval + tolerance >= now) {
      timer.executionTime += interval;
    } else {
      timer.executionTime = now + interval;
      result = 1;
    }
    break;
  default: {
    // Smallest k >= 1 with previous + k * interval not earlier than now.
    MLTime k = 1;
    // Rounds up: with previous 100, interval 20 and now 150, k is (50 + 19) / 20 = 3, so the next
    // run is at 160 and two periods are skipped. Testing interval > 0 also avoids a division by
    // zero.
    if (interval > 0 && timer.executionTime + interval < now) {
      k = (now - timer.executionTime + interval - 1) / interval;
    }
    // In this case mode is the largest number of periods that may be skipped; beyond it the timer
    // is not repeated.
    if (k - 1 > mode) {
      timer.reinsert = false;
      return -1;
    }
    timer.executionTime += k * interval;
    result = static_cast<int>(k - 1);
    break;
  }
  }
  timer.reinsert = true;
  return result;
}

// Runs timers until none is due or the budget is used up, and returns the time of the next
// wake-up, Never for an empty list. That time may lie in the past; runCycle then polls without
// blocking and comes back.
MLTime MainLoop::runDueTimers(MLTime budget) {
  MLTime start = monotonicNow();
  MLTime deadline = start + budget;
  MLTime nextWake;
  bool newPass;
  do {
    newPass = false;
    timersChanged_ = false;
    nextWake = Never;
    auto pos = timers_.begin();
    while (pos != timers_.end()) {
      nextWake = pos->executionTime;
      MLTime t = monotonicNow();
      // A timer may run early by its tolerance, capped at maxCoalescing, so that neighbouring
      // timers can share one wake-up.
      MLTime tol = pos->tolerance < maxCoalescing ? pos->tolerance : maxCoalescing;
      if (t < pos->executionTime - tol) break;
      // Handlers have used up the budget: the rest waits for a later call, so that descriptors get
      // their turn.
      if (t > deadline) {
        timerHandlerTooLong_++;
        break;
      }
      if (terminated_) {
        nextWake = Never;
        break;
      }
      MLTime delay = t - pos->executionTime - pos->tolerance;
      if (delay > maxTimerExecutionDelay_) maxTimerExecutionDelay_ = delay;
      // The timer leaves the list for the call (the handler may cancel or schedule others)
      // and, when repeated, goes back in as the same node: no allocation per repetition.
      std::list<MLTimer> running;
      auto following = std::next(pos);
      running.splice(running.end(), timers_, pos);
      pos = following;
      MLTimer& timer = running.front();
      timer.reinsert = false;
      timer.handler(timer, t);
      if (timer.reinsert) insertTimer(running);
      // After a change pos may point to an erased node, so the walk starts again from the front.
      // The deadline stays the same across passes, so a timer that is due again at once cannot
      // hold the loop.
      if (timersChanged_) {
        newPass = true;
        break;
      }
    }
  } while (newPass);
  timedHandlerTime_ += monotonicNow() - start;
  return nextWake;
}

// ---- descriptor watches

void MainLoop::watchFd(int fd, int pollFlags, FdPollHandler handler) {
  if (!handler) {
    fdWatches_.erase(fd);
    return;
  }
  fdWatches_[fd] = FdWatch{pollFlags, std::move(handler)};
}

void MainLoop::unwatchFd(int fd) {
  fdWatches_.erase(fd);
}

void MainLoop::changeWatchFlags(int fd, int setFlags, int clearFlags) {
  auto pos = fdWatches_.find(fd);
  if (pos == fdWatches_.end()) return;
  // A negative clearFlags replaces the whole set. Otherwise clearing comes first, so a bit in both
  // arguments ends up set.
  if (clearFlags < 0) {
    pos->second.pollFlags = setFlags;
  } else {
    pos->second.pollFlags = (pos->second.pollFlags & ~clearFlags) | setFlags;
  }
}

void MainLoop::pollIo(MLTime timeout) {
  // Taken out while handlers run: one that runs a loop cycle of its own gets a vector of its own.
  std::vector<struct pollfd> fds;
  fds.swap(pollFds_);
  fds.clear();
  for (const auto& w : fdWatches_) {
    if (w.second.pollFlags != 0) fds.push_back({w.first, static_cast<short>(w.second.pollFlags), 0});
  }
  if (fds.empty()) {
    fds.swap(pollFds_);
    if (timeout >= 1) usleep(static_cast<useconds_t>(timeout));
    return;
  }
  // ppoll takes the timeout to the microsecond: with poll()'s milliseconds the loop would spin
  // through the last fraction of a millisecond before every due timer (5 % CPU for a 20 ms ticker).
  int n;
  if (timeout == Infinite) {
    n = poll(fds.data(), fds.size(), -1);
  } else {
    struct timespec ts = {static_cast<time_t>(timeout / Second), static_cast<long>(timeout % Second * 1000)};
    n = ppoll(fds.data(), fds.size(), &ts, nullptr);
  }
  for (const auto& p : fds) {
    if (n <= 0) break;
    if (p.revents == 0) continue;
    MLTime t0 = monotonicNow();
    // A handler earlier in this walk may have removed or replaced this watch.
    auto pos = fdWatches_.find(p.fd);
    if (pos == fdWatches_.end()) continue;
    FdPollHandler handler = pos->second.handler; // the handler may replace its own watch
    handler(p.fd, p.revents);
    ioHandlerTime_ += monotonicNow() - t0;
  }
  fds.swap(pollFds_);
}

// ---- child waits

void MainLoop::waitForPid(ChildWaitHandler handler, pid_t pid) {
  LOG(LOG_DEBUG, "waitForPid: requested wait for pid=%d", pid);
  auto pos = waitHandlers_.find(pid);
  if (pos != waitHandlers_.end()) {
    if (!handler) {
      endWait(pos);
    } else {
      pos->second.handler = std::move(handler);
    }
    return;
  }
  if (!handler) return;
  // Children are reaped by polling waitpid; SIGCHLD keeps its default disposition and does
  // not interrupt poll(). A pidfd becomes readable when the child exits, which wakes the loop
  // at once; without one (older kernels) the loop wakes at growing intervals instead.
  int pidFd = -1;
#ifdef SYS_pidfd_open
  pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  if (pidFd >= 0) {
    fcntl(pidFd, F_SETFD, FD_CLOEXEC);
    // This handler has nothing to do: the readable descriptor ends the poll, and the next cycle
    // calls checkWait.
    watchFd(pidFd, POLLIN, [](int, int) { return true; });
  } else {
    waitsWithoutPidFd_++;
    // Starts again at 1 ms so a new child is noticed soon, even if older ones have slowed the
    // polling.
    childPollInterval_ = 0;
  }
  waitHandlers_[pid] = ChildWait{std::move(handler), pidFd};
}

void MainLoop::endWait(std::map<pid_t, ChildWait>::iterator pos) {
  if (pos->second.pidFd >= 0) {
    // Unwatched before close: the system may give the same number to the next file opened, and the
    // old watch would then poll that.
    unwatchFd(pos->second.pidFd);
    close(pos->second.pidFd);
  } else {
    waitsWithoutPidFd_--;
  }
  waitHandlers_.erase(pos);
}

// ---- running

bool MainLoop::runCycle() {
  MLTime cycleStart = monotonicNow();
  while (true) {
    if (terminated_) return true;
    MLTime nextWake = runDueTimers(maxRunTime);
    if (terminated_) return true;
    if (!checkWait()) {
      if (nextWake == Never || nextWake > cycleStart + waitCheckInterval) nextWake = cycleStart + waitCheckInterval;
    }
    if (terminated_) return true;
    MLTime t = monotonicNow();
    // A child without a pidfd cannot wake poll(): wait for a bounded time that grows from
    // 1 ms, so short children are noticed soon and long ones cost a few wake-ups per second.
    if (waitsWithoutPidFd_ > 0) {
      // Doubles per round: 1, 2, 4, 8, 16, 32, then 50 ms, where it stays.
      childPollInterval_ = childPollInterval_ == 0 ? MilliSecond : childPollInterval_ * 2;
      if (childPollInterval_ > 50 * MilliSecond) childPollInterval_ = 50 * MilliSecond;
      if (nextWake == Never || nextWake > t + childPollInterval_) nextWake = t + childPollInterval_;
    }
    if (nextWake == Never) {
      pollIo(Infinite);
      return true;
    }
    if (nextWake - t >= 1) {
      pollIo(nextWake - t);
      return true;
    }
    pollIo(0);
    if (monotonicNow() > cycleStart + maxRunTime) return false;
  }
}

int MainLoop::run(bool resetTerminated) {
  if (resetTerminated) terminated_ = false;
  loopStartTime_ = monotonicNow();
  while (!terminated_) {
    if (!runCycle()) {
      throttleCount_++;
      sleepFor(throttleSleep);
    }
  }
  timers_.clear();
  endChildGroups();
  while (!waitHandlers_.empty())
    endWait(waitHandlers_.begin());
  fdWatches_.clear();
  return exitCode_;
}

void MainLoop::endChildGroups() {
  // Nobody will take their outcome any more: a script killed with us must not go on alone
  // (its output pipe is gone, its caller has given up), nor leave its own children running.
  for (const auto& w : waitHandlers_) {
    if (!w.second.ownGroup) continue;
    LOG(LOG_DEBUG, "run: loop ends before child pid=%d: SIGTERM to its process group", w.first);
    // A negative pid addresses the process group of that number, so this works only for a child
    // that leads its own group.
    kill(-w.first, SIGTERM);
  }
}

// Only sets the flag, which the loop tests between its steps. A poll already blocking is not woken
// by it, and other descriptor handlers of the same walk still run, but no further timer is
// started.
void MainLoop::terminate(int exitCode) {
  exitCode_ = exitCode;
  terminated_ = true;
}

void MainLoop::resetStatistics() {
  statisticsStart_ = monotonicNow();
  ioHandlerTime_ = 0;
  waitHandlerTime_ = 0;
  threadSignalHandlerTime_ = 0;
  timedHandlerTime_ = 0;
  maxTimerExecutionDelay_ = 0;
  timerHandlerTooLong_ = 0;
  throttleCount_ = 0;
  maxTimers_ = 0;
}

std::string MainLoop::statisticsText() {
  MLTime now = monotonicNow();
  MLTime period = now - statisticsStart_;
  auto percent = [period](MLTime t) { return period < 1 ? 0 : static_cast<int>(t * 100 / period); };
  std::string first = "none", last = "none";
  long long firstIn = 0, lastIn = 0;
  if (!timers_.empty()) {
    first = describeTime(timers_.front().executionTime);
    firstIn = (timers_.front().executionTime - now) / 1000;
    last = describeTime(timers_.back().executionTime);
    lastIn = (timers_.back().executionTime - now) / 1000;
  }
  return stringFormat("Mainloop statistics:\n"
                      "- installed I/O poll handlers   : %ld\n"
                      "- pending child process waits   : %ld\n"
                      "- pending timers right now      : %ld\n"
                      "  - earliest                    : %s - %lld mS from now\n"
                      "  - latest                      : %s - %lld mS from now\n"
                      "- statistics period             : %.3f S\n"
                      "- I/O poll handler runtime      : %lld mS / %d%% of period\n"
                      "- wait handler runtime          : %lld mS / %d%% of period\n"
                      "- thread signalhandler runtime  : %lld mS / %d%% of period\n"
                      "- timer handler runtime         : %lld mS / %d%% of period\n"
                      "  - max delay in execution      : %lld mS\n"
                      "  - timer handlers ran too long : %ld times\n"
                      "  - max timers waiting at once  : %ld\n"
                      "- throttling sleep inserted     : %ld times\n",
                      static_cast<long>(fdWatches_.size()), static_cast<long>(waitHandlers_.size()),
                      static_cast<long>(timers_.size()), first.c_str(), firstIn, last.c_str(), lastIn,
                      static_cast<double>(period) / Second, static_cast<long long>(ioHandlerTime_ / 1000),
                      percent(ioHandlerTime_), static_cast<long long>(waitHandlerTime_ / 1000),
                      percent(waitHandlerTime_), static_cast<long long>(threadSignalHandlerTime_ / 1000),
                      percent(threadSignalHandlerTime_), static_cast<long long>(timedHandlerTime_ / 1000),
                      percent(timedHandlerTime_), static_cast<long long>(maxTimerExecutionDelay_ / 1000),
                      timerHandlerTooLong_, maxTimers_, throttleCount_);
}

} // namespace qz7
