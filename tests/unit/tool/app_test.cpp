// SPDX-License-Identifier: ISC
// The application's routing: which run mode a command line selects (the first in precedence
// that applies), and the JSON reply's contract (one completion; a dropped reply ends the run).
#include "app/modes.hpp"
#include "app/qz7maintd.hpp"
#include "core/jsongateway.hpp"
#include "logcapture.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace qz7;

namespace {

// The option a command line's run mode is selected by; "" for the fallback, "?" for a failed parse.
std::string selected(std::vector<std::string> args) {
  args.insert(args.begin(), "qz7maintd");
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(&a[0]);
  argv.push_back(nullptr);
  CommandLine options = toolCommandLine();
  if (options.parse(static_cast<int>(args.size()), argv.data()) != CommandLine::Outcome::complete) return "?";
  const RunMode& mode = selectRunMode(options);
  return mode.option ? mode.option : "";
}

} // namespace

TEST(RunModes, PrecedenceAndSelection) {
  struct {
    std::vector<std::string> args;
    const char* mode;
  } cases[] = {
      {{"--json", "{}", "--defs"}, "json"},
      {{"--defs", "--json", "{}"}, "json"}, // table order, not command-line order
      {{"--json", "{}", "--watchdog", "T"}, "watchdog"},
      {{"--webreq", "http://h/", "--networktime", "ntp"}, "networktime"},
      {{"--download", "c", "--checkforupdate", "--json", "{}"}, "checkforupdate"},
      {{"--firmwareupgrade", "--reporterror", "e"}, "reporterror"},
      {{"--download", "c", "--firmwareupgrade"}, "firmwareupgrade"},
      {{"--kitename", "1", "--kitefor", "17970262"}, "kitename"},
      {{"--kitename", "x", "--kitefor", "17970262"}, "kitefor"}, // no integer: not selected
      {{"--kitename", "x"}, ""},
      {{"--factoryreset", "2"}, "factoryreset"},
      {{"--factoryreset", "two"}, ""},
      {{"-i", "--defs"}, "deviceinfo"},
      {{"--loglevel", "5"}, ""},
      {{"--autocheck", "--hexsum", "--file", "x"}, ""}, // companions alone select nothing
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args)
      line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(selected(c.args), c.mode);
  }
}

TEST(RunModes, OnlyTheScriptModesRunBeforeTheDefinitions) {
  for (const char* option : {"watchdog", "networktime", "webreq"}) {
    std::vector<std::string> args = {std::string("--") + option, "x"};
    args.insert(args.begin(), "qz7maintd");
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(&a[0]);
    CommandLine options = toolCommandLine();
    ASSERT_EQ(options.parse(static_cast<int>(args.size()), argv.data()), CommandLine::Outcome::complete);
    EXPECT_FALSE(selectRunMode(options).needsDefinitions) << option;
  }
}

class Reply : public ::testing::Test {
protected:
  QZ7maintd app;
  ToolContext& ctx = app.context();

  testlog::LogCapture capture{LOG_ERR}; // as with "-l 3"
  std::string log() { return capture.text(); }

  /// The status the program would end with, and nothing else left running.
  int endStatus() {
    // The loop has to be ended already when run() is called, for the status is to come from the
    // reply and not from a later event.
    EXPECT_TRUE(ctx.loop.isTerminated());
    return ctx.loop.run(false);
  }
};

TEST_F(Reply, TheFirstCompletionCounts) {
  testing::internal::CaptureStdout();
  {
    JsonReply reply{RunEnd(app)};
    JsonReply copy = reply; // the same reply, as a callback would hold it
    copy.ok();
    EXPECT_TRUE(reply.completed());
    reply.error(makeError(3, "late"));
    reply.endWithoutAnswer(7);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"result\":null}\n");
  EXPECT_EQ(endStatus(), 0);
  std::string logged = log();
  EXPECT_NE(logged.find("E] Application: JSON command completed twice (answer ignored)"), std::string::npos) << logged;
  EXPECT_NE(logged.find("E] Application: JSON command completed twice (end ignored)"), std::string::npos) << logged;
}

TEST_F(Reply, EndingWithoutAnAnswerWritesNothing) {
  testing::internal::CaptureStdout();
  {
    JsonReply reply{RunEnd(app)};
    reply.endWithoutAnswer(1);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(endStatus(), 1);
}

TEST_F(Reply, ADroppedReplyEndsTheRunWithOne) {
  testing::internal::CaptureStdout();
  { JsonReply forgotten{RunEnd(app)}; }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(endStatus(), 1) << "a handler that forgot to answer must not leave the program waiting";
  EXPECT_NE(log().find("C] Application: JSON command ended without an answer"), std::string::npos);
}

TEST_F(Reply, ErrorAnswersCarryCodeAndMessageOnly) {
  testing::internal::CaptureStdout();
  JsonReply(RunEnd(app)).error(ErrorPtr(new WebError(403, "denied \"here\"")));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"error\":{\"code\":403,\"message\":\"denied \\\"here\\\"\"}}\n");
  EXPECT_EQ(endStatus(), 0);
}
