// SPDX-License-Identifier: ISC
#include "application.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace qz7;

namespace {

// Entries with 0 as letter can only be named in long form. The error cases rely on which entries
// take a value: loglevel needs one, while defs and help refuse it.
const OptionDescriptor table[] = {
    {0, "defs", false, "output all defs"},
    {0, "watchdog", true, "timeout in seconds;arm watchdog with given timeout. 0=disable, T=just retrigger/keepalive"},
    {'l', "loglevel", true, "level;set max level"},
    {'V', "version", false, "show version"},
    {'h', "help", false, "show this text"},
    {'x', nullptr, false, nullptr},
    {0, nullptr, false, nullptr},
};

// Usage and error texts are expected in err and the version in out, so the two are kept apart. An
// exitCode of -1 stands for a loop that was not told to terminate.
struct Parsed {
  bool result;
  int exitCode;
  bool terminated;
  std::string err, out;
};

class TestApp : public CmdLineApp {
public:
  TestApp() { setOptionTable("Usage: %1$s [options]\n", table); }
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/tool");
  // argv points into the strings of args, so args must not change from here on. It is a by-value
  // copy, which gives the parser writable characters.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(&a[0]);
  TestApp app;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Parsed p;
  p.result = app.parseArguments(static_cast<int>(argv.size()), argv.data());
  // Both captures end before the first check below, or the report of a failed check would land in
  // the captured stdout.
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  p.terminated = MainLoop::current().isTerminated();
  EXPECT_TRUE(p.terminated) << "only for command lines that end the program";
  // A terminated loop runs no cycle and returns the requested status at once.
  p.exitCode = p.terminated ? MainLoop::current().run(false) : -1;
  return p;
}

} // namespace

// A letter's value may follow it directly, so "-hV" is option h with the value "V" and not two
// options, and "-q5" is reported as 'q'. "-" and "--" leave an empty name, and the case of a name
// counts.
TEST(CmdLineApp, ErrorsPrintMessageAndUsageAndExit1) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--loglevel"}, "Option 'loglevel' requires an argument\n"},
      {{"--defs=1"}, "Option 'defs' does not expect an argument\n"},
      {{"-hV"}, "Option 'h' does not expect an argument\n"},
      {{"--Help"}, "Unknown Option 'Help'\n"},
      {{"--"}, "Unknown Option ''\n"},
      {{"-"}, "Unknown Option ''\n"},
      {{"-q5"}, "Unknown Option 'q'\n"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_FALSE(p.result) << c.message;
    EXPECT_EQ(p.exitCode, 1) << c.message;
    // rfind with position 0 can only match at the very start, so the message has to come before
    // the usage text.
    EXPECT_EQ(p.err.rfind(c.message, 0), 0u) << p.err;
    EXPECT_NE(p.err.find("Usage: /usr/bin/tool [options]\nOptions:\n"), std::string::npos) << p.err;
  }
}

// Asking for help or the version also makes parseArguments return false, but with exit code 0
// where the error cases give 1.
TEST(CmdLineApp, HelpAndVersionStopParsing) {
  Parsed p = parse({"--help", "--bogus"});
  EXPECT_FALSE(p.result);
  EXPECT_EQ(p.exitCode, 0);
  EXPECT_EQ(p.err.find("Unknown"), std::string::npos) << "elements after help are not examined";
  EXPECT_EQ(p.err.rfind("Usage: /usr/bin/tool [options]\n", 0), 0u);
  p = parse({"-V"});
  EXPECT_EQ(p.out, QZ7_PROJECT_VERSION "\n");
  EXPECT_EQ(p.exitCode, 0);
}

// Each application runs in a child process of its own, on a loop run with reset: a terminated
// loop stays terminated (Application::run does not reset it), and earlier tests in this
// process may have terminated it. Application::run itself is covered end to end.
static int runFresh(Application& app) {
  // startup runs from a timer, so the loop is already running when it sends signals or asks for
  // the exit.
  MainLoop::current().scheduleSoon([&app](MLTimer&, MLTime) { app.startup(); });
  return MainLoop::current().run(true);
}

// The 20 ms between the signals let the loop report SIGUSR1 first, as the expected text wants both
// lines in that order. If SIGTERM had no effect, the guard would end the child with 42 and fail
// the test instead of hanging it.
TEST(Application, TerminationSignalExitsWith1AndUsr1KeepsRunning) {
  class App : public CmdLineApp {
  public:
    void startup() override {
      kill(getpid(), SIGUSR1);
      mainLoop.scheduleIn([](MLTimer&, MLTime) { kill(getpid(), SIGTERM); }, 20 * MilliSecond);
      mainLoop.scheduleIn([this](MLTimer&, MLTime) { exitWith(42); }, 10 * Second); // guard
    }
  };
  EXPECT_EXIT(
      {
        globalLogger.setLevel(LOG_NOTICE);
        globalLogger.setErrorLevel(LOG_NOTICE, false); // everything shown goes to stderr
        App app;
        exit(runFresh(app));
      },
      testing::ExitedWithCode(1),
      "SIGUSR1 requests Mainloop statistics:(.|\n)*Terminating because pid [0-9]+ sent signal 15");
}

TEST(Application, ExitWithErrorWritesTheDescriptionWhenNotLogging) {
  class App : public CmdLineApp {
  public:
    void startup() override { exitWithError(makeError(5, "went wrong")); }
  };
  // The pattern is anchored at both ends, so the description must be all that reaches stderr. The
  // error's own code 5 shows up only in that text; the process exits with 1.
  EXPECT_EXIT(
      {
        globalLogger.setLevel(0);
        globalLogger.setErrorLevel(0, false);
        App app;
        exit(runFresh(app));
      },
      testing::ExitedWithCode(1), "^Error: went wrong \\(Error_baseClass:5\\)\n$");
}
