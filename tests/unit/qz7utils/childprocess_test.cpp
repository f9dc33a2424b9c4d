// SPDX-License-Identifier: ISC
#include "fdcomm.hpp"
#include "mainloop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace qz7;

namespace {

// called tells a finished child from a run ended by the guard, and calls reveals a callback that
// came more than once.
struct Outcome {
  bool called = false;
  int calls = 0;
  ErrorPtr error;
  std::string output;
};

// Runs one shell command line to completion on the loop.
Outcome runShell(const char* command, ChildOptions options = ChildOptions().collectingOutput()) {
  // The callback writes to the local o by reference, which holds because the loop runs to its end
  // before o is returned. It also ends the loop, so a normal run takes only as long as the child.
  MainLoop& loop = MainLoop::current();
  Outcome o;
  pid_t pid = loop.fork_and_shell(
      [&](ErrorPtr e, const std::string& out) {
        o.called = true;
        o.calls++;
        o.error = e;
        o.output = out;
        loop.terminate(0);
      },
      command, options);
  EXPECT_GT(pid, 0);
  // If the callback does not come, the loop ends after 30 s and called is still false, which the
  // tests check.
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(1); }, 30 * Second); // guard
  loop.run(true);
  return o;
}

// stoi skips leading blanks and stops at the newline, so both "0\n" and a padded "   0\n" give 0.
int trimmedCount(const std::string& s) {
  return std::stoi(s);
}

} // namespace

// The callback has to wait for two events, the exit of the shell and the end of its output, which
// can come in either order. In the fourth case the output ends 0.3 s before exit code 4 is known.
// In the fifth the shell is gone at once, but its background part still holds the pipe and adds
// "late".
TEST(ChildProcess, ExitStatusAndOutputArriveTogether) {
  struct Case {
    const char* command;
    long code; // 0 = success
    const char* output;
  } cases[] = {
      {"printf 'hello\\n'", 0, "hello\n"},
      {"printf partial; exit 3", 3, "partial"},
      {"exit 255", 255, ""},
      {"printf 'x'; exec >&-; sleep 0.3; exit 4", 4, "x"},         // stdout closed long before the exit
      {"(sleep 0.3; printf late) & printf early", 0, "earlylate"}, // pipe outlives the shell
  };
  for (const auto& c : cases) {
    Outcome o = runShell(c.command);
    ASSERT_TRUE(o.called) << c.command;
    EXPECT_EQ(o.calls, 1) << c.command;
    if (c.code == 0) {
      EXPECT_TRUE(Error::isOK(o.error)) << c.command << ": " << Error::textOf(o.error);
    } else {
      ASSERT_FALSE(Error::isOK(o.error)) << c.command;
      EXPECT_TRUE(o.error->hasDomain("ExecError"));
      EXPECT_EQ(o.error->code(), c.code) << c.command;
      EXPECT_STREQ(o.error->message(), "") << "exit statuses carry no message";
    }
    EXPECT_EQ(o.output, c.output) << c.command;
  }
  Outcome o = runShell("exit 3");
  EXPECT_STREQ(o.error->descriptionText(), "Error (ExecError:3)");
}

// A million bytes is far more than a Linux pipe holds by default (64 KiB). The loop must read
// while the child runs; if it waited for the exit first, the child would block in its write and
// not exit.
TEST(ChildProcess, OutputLargerThanThePipeDoesNotBlock) {
  Outcome o = runShell("head -c 1000000 /dev/zero | tr '\\0' 'a'");
  ASSERT_TRUE(o.called);
  EXPECT_TRUE(Error::isOK(o.error));
  EXPECT_EQ(o.output.size(), 1000000u);
  EXPECT_EQ(o.output.find_first_not_of('a'), std::string::npos);
}

// $$ is the shell's own pid, so the shell itself dies from the signal and has no exit status. The
// code follows the shell convention of 128 plus the signal number, here 128 + 9 = 137.
TEST(ChildProcess, SignalDeathIsAFailureWithTheShellsCode) {
  Outcome o = runShell("kill -9 $$");
  ASSERT_TRUE(o.called);
  ASSERT_FALSE(Error::isOK(o.error));
  EXPECT_EQ(o.error->code(), 128 + SIGKILL);
  EXPECT_NE(std::string(o.error->message()).find("signal 9"), std::string::npos) << o.error->message();
}

// The fork succeeds and only the execve in the child fails, so the failure arrives through the
// callback as an exit code. 127 is what a shell gives for a command it cannot find.
TEST(ChildProcess, MissingProgramGives127) {
  MainLoop& loop = MainLoop::current();
  Outcome o;
  char* argv[] = {const_cast<char*>("nope"), nullptr};
  loop.fork_and_execve(
      [&](ErrorPtr e, const std::string& out) {
        o.called = true;
        o.error = e;
        o.output = out;
        loop.terminate(0);
      },
      "/nonexistent/program", argv, ChildOptions().collectingOutput());
  loop.run(true);
  ASSERT_TRUE(o.called);
  ASSERT_FALSE(Error::isOK(o.error));
  EXPECT_EQ(o.error->code(), 127);
}

TEST(ChildProcess, StdioRedirections) {
  // stderr to /dev/null: nothing from it is collected, and the child still runs.
  Outcome o =
      runShell("echo visible; echo hidden >&2", ChildOptions().collectingOutput().withErrorOutput(ChildFd::devNull()));
  EXPECT_EQ(o.output, "visible\n");
  // stderr to a descriptor of ours: the child writes there, our copy stays open.
  int e[2];
  ASSERT_EQ(pipe(e), 0);
  o = runShell("echo hidden >&2", ChildOptions().collectingOutput().withErrorOutput(ChildFd::descriptor(e[1])));
  EXPECT_EQ(o.output, "");
  char got[16] = {};
  // "hidden" and its newline make 7 bytes. got is zeroed and longer than that, so it can be
  // compared as a string.
  EXPECT_EQ(read(e[0], got, sizeof got), 7);
  EXPECT_STREQ(got, "hidden\n");
  close(e[0]);
  close(e[1]);
  // Descriptors above 2 are closed in the child.
  int p[2];
  // Descriptors 0 to 2 are in use, so the pipe gets numbers above them. The shell then looks for
  // that number among its own descriptors.
  ASSERT_EQ(pipe(p), 0);
  std::string cmd = "[ -e /proc/self/fd/" + std::to_string(p[0]) + " ] && echo open || echo closed";
  o = runShell(cmd.c_str());
  EXPECT_EQ(o.output, "closed\n");
  close(p[0]);
  close(p[1]);
  // Standard output to /dev/null for a child whose output is not collected: nothing of it
  // reaches our standard output.
  MainLoop& loop = MainLoop::current();
  int captured[2];
  ASSERT_EQ(pipe(captured), 0);
  int savedStdout = dup(STDOUT_FILENO);
  dup2(captured[1], STDOUT_FILENO);
  // Only the copy at STDOUT_FILENO may keep the write end open. Once that is replaced below, no
  // writer is left and the read returns 0 for an empty pipe instead of blocking.
  close(captured[1]);
  loop.fork_and_shell([&](ErrorPtr, const std::string&) { loop.terminate(0); }, "echo swallowed",
                      ChildOptions().withOutput(ChildFd::devNull()));
  loop.run(true);
  fflush(stdout);
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  char seen[64];
  EXPECT_EQ(read(captured[0], seen, sizeof seen), 0) << "the child wrote to our standard output";
  close(captured[0]);
  // Standard input from /dev/null.
  std::string out;
  loop.fork_and_shell(
      [&](ErrorPtr, const std::string& s) {
        out = s;
        loop.terminate(0);
      },
      "wc -c", ChildOptions().collectingOutput().withInput(ChildFd::devNull()));
  loop.run(true);
  EXPECT_EQ(trimmedCount(out), 0);
}

// The descriptor is set as soon as fork_and_shell returns, and the caller has to close it. The 4
// bytes fit into the pipe, so the child can end before anyone reads and the data is still there
// after the run.
TEST(ChildProcess, PipeHandedOutIsReadByTheCaller) {
  MainLoop& loop = MainLoop::current();
  int fd = -1;
  bool called = false;
  // A start value other than "" shows that the empty string really came from the callback.
  std::string delivered = "unset";
  pid_t pid = loop.fork_and_shell(
      [&](ErrorPtr, const std::string& s) {
        called = true;
        delivered = s;
        loop.terminate(0);
      },
      "printf mine", ChildOptions().handingOutputTo(&fd));
  ASSERT_GT(pid, 0);
  ASSERT_GE(fd, 0);
  loop.run(true);
  EXPECT_TRUE(called);
  EXPECT_EQ(delivered, "") << "output goes to the caller's descriptor, not the callback";
  char buf[16] = {};
  EXPECT_EQ(read(fd, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "mine");
  close(fd);
}

TEST(ChildProcess, IgnoredSigchldEndsWaitsWithStatusZero) {
  MainLoop& loop = MainLoop::current();
  struct sigaction old, ign = {};
  ign.sa_handler = SIG_IGN;
  // With SIGCHLD ignored, the kernel reaps children itself and discards their status, so exit code
  // 5 is lost and the wait finds no child. The old action is put back after the run, as it applies
  // to the whole process.
  sigaction(SIGCHLD, &ign, &old);
  Outcome o;
  loop.fork_and_shell(
      [&](ErrorPtr e, const std::string&) {
        o.called = true;
        o.error = e;
        loop.terminate(0);
      },
      "exit 5");
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(1); }, 30 * Second);
  int rc = loop.run(true);
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(o.called);
  EXPECT_TRUE(Error::isOK(o.error)) << "the system reaped it: status unknown, taken as 0";
}

namespace {

// True once `pid` is gone or only a zombie (nobody of ours reaps a grandchild).
bool ended(pid_t pid) {
  // Signal 0 only tests whether the pid exists, and a zombie still passes that test. Hence the
  // look at the state, which follows the parenthesised name in the stat line.
  if (kill(pid, 0) != 0) return true;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char line[512] = {};
  bool zombie = fgets(line, sizeof line, f) && strstr(line, ") Z ") != nullptr;
  fclose(f);
  return zombie;
}

// Counts the pauses, not the clock: a limit of 10 s means 1000 looks 10 ms apart. The last look
// after the loop covers an end during the final pause.
bool endsWithin(pid_t pid, MLTime limit) {
  for (MLTime waited = 0; waited < limit; waited += 10 * MilliSecond) {
    if (ended(pid)) return true;
    MainLoop::sleepFor(10 * MilliSecond);
  }
  return ended(pid);
}

} // namespace

TEST(ChildProcess, LoopEndingFirstEndsAWaitedChildAndWhatItStarted) {
  MainLoop& loop = MainLoop::current();
  char pidFile[] = "/tmp/qz7-childprocess-test-XXXXXX";
  int fd = mkstemp(pidFile);
  ASSERT_GE(fd, 0);
  close(fd);
  // The shell writes the pid of its background sleep to the file, and wait keeps the shell alive
  // as that sleep's parent.
  std::string command = std::string("sleep 30 & echo $! >") + pidFile + "; wait";
  bool called = false;
  pid_t pid = loop.fork_and_shell([&](ErrorPtr, const std::string&) { called = true; }, command.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(getpgid(pid), pid) << "a waited child leads a process group of its own";
  // The loop is told to end once the child has started its own child.
  pid_t grandchild = 0;
  // mkstemp left the file empty, so fscanf returns 1 only after the shell has written the pid.
  // Until then the timer repeats every 10 ms.
  loop.scheduleIn(
      [&](MLTimer& timer, MLTime) {
        FILE* f = fopen(pidFile, "r");
        int n = f ? fscanf(f, "%d", &grandchild) : 0;
        if (f) fclose(f);
        if (n == 1)
          loop.terminate(0);
        else
          loop.repeatTimer(timer, 10 * MilliSecond);
      },
      0);
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(1); }, 20 * Second); // guard
  EXPECT_EQ(loop.run(true), 0);
  unlink(pidFile);
  EXPECT_FALSE(called) << "the loop ended before the child";
  ASSERT_GT(grandchild, 0);
  int status = 0;
  // The loop ended before the child, so the test collects the status itself. It must show death by
  // SIGTERM, not a normal exit.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // A grandchild cannot be waited for with waitpid, so its end is polled.
  EXPECT_TRUE(endsWithin(grandchild, 10 * Second)) << "grandchild " << grandchild << " left running";
}

TEST(ChildProcess, ChildWithoutCallbackOutlivesTheLoop) {
  MainLoop& loop = MainLoop::current();
  // The empty callback makes this a child nobody waits for. Through exec, sleep takes over the
  // shell's pid, so the SIGKILL below hits sleep itself and leaves nothing behind.
  pid_t pid = loop.fork_and_shell(ExecCallback(), "exec sleep 30");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(getpgid(pid), getpgrp()) << "stays in our process group";
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(0); }, 10 * MilliSecond);
  loop.run(true);
  EXPECT_FALSE(ended(pid)) << "a child meant to outlive us was ended with the loop";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}
