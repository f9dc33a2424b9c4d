// SPDX-License-Identifier: ISC
// The command line as a value: the forms of option values, and the usage text made from the table.
#include "cmdline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qz7;

namespace {

// Parses argument vectors against an option table and compares the stored values, the plain
// arguments and the generated usage text with fixed expectations. Values are looked up by long
// name, or by the letter where a row has none. In a description, the text before the semicolon
// becomes the placeholder in angle brackets and the rest becomes the help text. A row with neither
// letter nor name ends the table.
const OptionDescriptor table[] = {
    {0, "defs", false, "output all defs"},
    {0, "watchdog", true, "timeout in seconds;arm watchdog with given timeout. 0=disable, T=just retrigger/keepalive"},
    {'l', "loglevel", true, "level;set max level"},
    {'V', "version", false, "show version"},
    {'h', "help", false, "show this text"},
    {'x', nullptr, false, nullptr},
    {0, nullptr, false, nullptr},
};

} // namespace

TEST(CmdLine, ValueForms) {
  // Each inner list holds the arguments after the tool name, and each must leave 5 as the level.
  // The last one gives the option twice, so the later -l5 has to replace the 1.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-l5"}, {"-l=5"}, {"--loglevel=5"}, {"--loglevel", "5"}, {"-l", "5"}, {"--loglevel", "1", "-l5"}}) {
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    // argv points into the strings of args, so the tool name must be inserted first; changing args
    // afterwards could leave dangling pointers.
    for (auto& a : args)
      argv.push_back(&a[0]);
    CommandLine line("Usage: %1$s [options]\n", table);
    EXPECT_EQ(line.parse(static_cast<int>(argv.size()), argv.data()), CommandLine::Outcome::complete);
    ASSERT_NE(line.optionValue("loglevel"), nullptr);
    EXPECT_STREQ(line.optionValue("loglevel"), "5");
    long v = 0;
    EXPECT_TRUE(line.intOptionValue("loglevel", v));
    EXPECT_EQ(v, 5);
  }
  std::vector<std::string> args{"tool", "--loglevel", "-1", "plain", "-x", "--watchdog", "0x10"};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(&a[0]);
  CommandLine line("Usage: %1$s [options]\n", table);
  EXPECT_EQ(line.parse(static_cast<int>(argv.size()), argv.data()), CommandLine::Outcome::complete);
  EXPECT_STREQ(line.optionValue("loglevel"), "-1") << "a value may begin with '-'";
  EXPECT_STREQ(line.optionValue("x"), "") << "stored under its letter when it has no long name";
  long v = 0;
  // The 0x prefix selects hexadecimal, so "0x10" yields 16.
  EXPECT_TRUE(line.intOptionValue("watchdog", v));
  EXPECT_EQ(v, 16);
  EXPECT_EQ(line.arguments(), std::vector<std::string>{"plain"});
  // Counts loglevel, x and watchdog; "plain" is an argument and not an option.
  EXPECT_EQ(line.optionCount(), 3u);
}

TEST(CmdLine, UsageLayout) {
  std::vector<std::string> args{"/usr/bin/tool"};
  CommandLine line("Usage: %1$s [options]\n", table);
  std::vector<char*> argv{&args[0][0]};
  // parse has to run before usageText, because the synopsis prints the path taken from argv[0].
  line.parse(1, argv.data());
  std::string u = line.usageText();
  // Widest name part: "--watchdog <timeout in seconds>" (31) + 4 for short names = 35; column 39.
  const char* expected = "Usage: /usr/bin/tool [options]\n"
                         "Options:\n"
                         "      --defs                           output all defs\n"
                         "      --watchdog <timeout in seconds>  arm watchdog with given timeout. 0=disable, T=just\n"
                         "                                       retrigger/keepalive\n"
                         "  -l, --loglevel <level>               set max level\n"
                         "  -V, --version                        show version\n"
                         "  -h, --help                           show this text\n"
                         "\n";
  // The x row has no description and therefore does not appear in the expected text.
  EXPECT_EQ(u, expected);
}

TEST(CmdLine, UsageWithoutDescribedRowsIsSynopsisAndNewline) {
  static const OptionDescriptor hidden[] = {{'q', nullptr, false, nullptr}, {0, nullptr, false, nullptr}};
  // ${toolname} becomes the last path component, ${toolpath} the whole argv[0].
  CommandLine line("Run ${toolname} from ${toolpath}", hidden);
  std::vector<std::string> args{"/opt/x/tool"};
  std::vector<char*> argv{&args[0][0]};
  line.parse(1, argv.data());
  EXPECT_EQ(line.usageText(), "Run tool from /opt/x/tool\n");
}
