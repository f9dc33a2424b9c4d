// SPDX-License-Identifier: ISC
#include "application.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qz7 {

static Application* theApplication = nullptr;
// Static because the signal handler has no object to ask; at -1 the handler drops the signal.
static int signalWriteFd = -1;

Application* Application::currentApp() {
  return theApplication;
}

Application::Application() : mainLoop(MainLoop::current()) {
  theApplication = this;
  MLTime t = MainLoop::monotonicNow();
  srand(static_cast<uint32_t>(static_cast<uint64_t>(t) >> 32) ^ static_cast<uint32_t>(t));
  openSignalPipe();
  struct sigaction sa = {};
  sa.sa_sigaction = &Application::signalHandler;
  sa.sa_flags = SA_SIGINFO; // no SA_RESTART: a signal ends the loop's current wait
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1})
    sigaction(sig, &sa, nullptr);
  signal(SIGCHLD, SIG_DFL);
}

// The handler only records the signal in a pipe; the loop reacts on the main thread.
void Application::openSignalPipe() {
  // Non-blocking at both ends: the handler must not hang on a full pipe, and the reading loop ends
  // when the pipe is empty.
  if (pipe2(signalPipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    signalWriteFd = signalPipe_[1];
    mainLoop.watchFd(signalPipe_[0], POLLIN, [this](int, int) { return signalPipeReadable(); });
  } else {
    signalPipe_[0] = signalPipe_[1] = -1;
  }
}

void Application::forkedChild() {
  // The pipe is shared with the parent: a signal meant for one must not reach the other.
  if (signalPipe_[0] >= 0) {
    // Unwatch before closing: the new pipe may get the same descriptor numbers again.
    mainLoop.unwatchFd(signalPipe_[0]);
    close(signalPipe_[0]);
    close(signalPipe_[1]);
  }
  openSignalPipe();
}

Application::~Application() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1})
    sigaction(sig, &sa, nullptr);
  signalWriteFd = -1;
  if (signalPipe_[0] >= 0) {
    mainLoop.unwatchFd(signalPipe_[0]);
    close(signalPipe_[0]);
    close(signalPipe_[1]);
  }
  if (theApplication == this) theApplication = nullptr;
}

void Application::signalHandler(int, siginfo_t* info, void*) {
  // The interrupted code may be about to check errno, which write() can change.
  int savedErrno = errno;
  if (signalWriteFd >= 0) {
    // One record per signal; smaller than PIPE_BUF, so written whole.
    ssize_t n = write(signalWriteFd, info, sizeof(*info));
    (void)n;
  }
  errno = savedErrno;
}

bool Application::signalPipeReadable() {
  siginfo_t info;
  // Several signals may have queued up since the last poll; reads whole records until the empty
  // pipe makes read() fail.
  while (read(signalPipe_[0], &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    handleSignal(info.si_signo, info);
  }
  return true;
}

// SIGUSR1 logs the statistics and starts a new counting period; the other signals registered in
// the constructor end the loop with status 1.
void Application::handleSignal(int signal, const siginfo_t& info) {
  if (signal == SIGUSR1) {
    log(LOG_NOTICE, "SIGUSR1 requests %s", mainLoop.statisticsText().c_str());
    mainLoop.resetStatistics();
    return;
  }
  log(LOG_ERR, "Terminating because pid %d sent signal %d", static_cast<int>(info.si_pid), signal);
  exitWith(1);
}

int Application::mainEntry(int, char**) {
  return 0;
}

std::string Application::version() {
  return QZ7_PROJECT_VERSION;
}

int Application::run() {
  mainLoop.scheduleSoon([this](MLTimer&, MLTime) { startup(); });
  int status = mainLoop.run(false);
  if (isEnabled(LOG_INFO)) log(LOG_INFO, "Terminated: %s", mainLoop.statisticsText().c_str());
  // cleanup() learns the status but cannot change what is returned.
  cleanup(status);
  return status;
}

// A null or OK error ends with status 0, a real one with 1. When error logging is off, a non-empty
// text goes to stderr instead, so the reason is still seen.
void Application::exitWithError(ErrorPtr error) {
  int status = 0;
  if (!Error::isOK(error)) {
    status = 1;
    const char* text = error->descriptionText();
    if (!isEnabled(LOG_ERR)) {
      if (*text) fprintf(stderr, "Error: %s\n", text);
    } else {
      log(LOG_ERR, "Terminating because of error: %s", text);
    }
  }
  exitWith(status);
}

// ---- command line

bool CmdLineApp::parseArguments(int argc, char** argv) {
  switch (commandLine_.parse(argc, argv)) {
  case CommandLine::Outcome::complete:
    return true;
  case CommandLine::Outcome::help:
    printUsage();
    exitWith(0);
    return false;
  case CommandLine::Outcome::version:
    printf("%s\n", version().c_str());
    fflush(stdout);
    exitWith(0);
    return false;
  case CommandLine::Outcome::invalid:
    fputs(commandLine_.problem().c_str(), stderr);
    printUsage();
    exitWith(1);
    return false;
  }
  return false;
}

void CmdLineApp::printUsage() {
  std::string text = usageText();
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

} // namespace qz7
