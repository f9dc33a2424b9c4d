// SPDX-License-Identifier: ISC
#include "files.hpp"
#include "logger.hpp"
#include "strings.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qz7;

namespace {

// Redirects descriptors 1 and 2 into temporary files for the lifetime of a capture.
class OutputCapture {
  FILE* out_;
  FILE* err_;
  // Duplicates of the original descriptors, the only way back once 1 and 2 have been replaced.
  int savedOut_, savedErr_;
  // Makes a second finish() harmless, since the destructor calls it as well.
  bool done_ = false;

  // Reads from the start, as writing left the file position at the end. It also closes the file,
  // and with that the temporary file disappears, so it works once per file.
  static std::string contentOf(FILE* f) {
    std::string text;
    rewind(f);
    readWhole(f, text);
    fclose(f);
    return text;
  }

public:
  // Empty until finish() has run.
  std::string out, err;

  // Flushes first, so that text buffered before the capture still goes to the real output and not
  // into the files.
  OutputCapture() {
    fflush(stdout);
    fflush(stderr);
    out_ = tmpfile();
    err_ = tmpfile();
    savedOut_ = dup(1);
    savedErr_ = dup(2);
    dup2(fileno(out_), 1);
    dup2(fileno(err_), 2);
  }
  // The order matters: buffered text is flushed while 1 and 2 still point to the files, then the
  // originals are restored, and only then are the files read.
  void finish() {
    if (done_) return;
    done_ = true;
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut_, 1);
    dup2(savedErr_, 2);
    close(savedOut_);
    close(savedErr_);
    out = contentOf(out_);
    err = contentOf(err_);
  }
  // Restores the descriptors even if a failed ASSERT leaves the test early.
  ~OutputCapture() { finish(); }
};

// Splits without the newlines. A final newline adds no empty entry, while leading ones do:
// "\n\na\n" gives "", "" and "a".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

// Group 1 is the time down to the second, group 2 the level mark. A match is 28 characters long: 1
// bracket, 19 for date and time, 4 for the milliseconds, a blank, the mark, a bracket and a blank.
// The tests use that 28 as the column where text begins.
const std::regex prefixPattern(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3} ([*!CEWNID])\] )");

// Every test starts from the same, fully visible configuration and leaves the defaults behind.
class LoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    globalLogger.setLevel(LOG_DEBUG);
    globalLogger.setErrorLevel(LOG_ERR, false);
    // Outside daemon mode all levels go to stderr, which is why most tests look at cap.err alone.
    globalLogger.setDaemonMode(false);
    globalLogger.setDeltaTimestamps(false);
  }
  void TearDown() override {
    globalLogger.setLevel(LOG_NOTICE);
    globalLogger.setErrorLevel(LOG_ERR, true);
    globalLogger.setDaemonMode(true);
    globalLogger.setDeltaTimestamps(false);
  }
};

// Supplies the three context parts as plain strings a test can set; parts left alone stay empty.
class TestObject : public QZ7LoggingObj {
public:
  std::string type, id, name;
  std::string contextType() override { return type; }
  std::string contextId() override { return id; }
  std::string contextName() override { return name; }
};

// The logger's clock: time() reads a coarse clock that can lag gettimeofday's second.
std::string nowText() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  localtime_r(&tv.tv_sec, &local);
  return timeFormat("%Y-%m-%d %H:%M:%S", &local);
}

} // namespace

TEST_F(LoggerTest, LinePrefixHasLocalTimeMillisecondsAndMark) {
  // Taken before and after logging, so the logged second must lie between the two, or equal them.
  std::string before = nowText();
  OutputCapture cap;
  LOG(LOG_NOTICE, "hello %s %d", "world", 42);
  cap.finish();
  std::string after = nowText();

  EXPECT_EQ("", cap.out);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cap.err, m, prefixPattern)) << cap.err;
  EXPECT_EQ("N", m[2].str());
  // Strings compare like times here, because the fields are zero-padded and run from year to
  // second.
  EXPECT_LE(before, m[1].str());
  EXPECT_GE(after, m[1].str());
  EXPECT_EQ(28u, m[0].length());
  EXPECT_EQ("hello world 42\n", cap.err.substr(m[0].length()));
}

TEST_F(LoggerTest, EachLevelHasItsMark) {
  // Indexed by level: '*' for 0, 'E' for 3, 'D' for 7.
  const char marks[] = "*!CEWNID";
  for (int level = 0; level <= 7; ++level) {
    OutputCapture cap;
    globalLogger.log(level, "m");
    cap.finish();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(cap.err, m, prefixPattern)) << cap.err;
    EXPECT_EQ(std::string(1, marks[level]), m[2].str()) << "level " << level;
  }
}

TEST_F(LoggerTest, ContinuationLinesAreIndentedUnderTheFirstAndCarryNoContext) {
  OutputCapture cap;
  globalLogger.output(LOG_INFO, "Application", "Terminated: stats:\n  a=1\nb=2");
  cap.finish();
  auto lines = linesOf(cap.err);
  ASSERT_EQ(3u, lines.size()) << cap.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[0], m, prefixPattern));
  EXPECT_EQ("I", m[2].str());
  EXPECT_EQ("Application: Terminated: stats:", lines[0].substr(28));
  // The 28 blanks replace the prefix, and the line's own two leading blanks are kept after them.
  EXPECT_EQ(std::string(28, ' ') + "  a=1", lines[1]);
  EXPECT_EQ(std::string(28, ' ') + "b=2", lines[2]);
}

TEST_F(LoggerTest, LeadingNewlinesBecomeEmptyLines) {
  OutputCapture cap;
  // The newlines come out before the prefix, so the time stamp and context appear on the first
  // line that has text.
  globalLogger.output(LOG_NOTICE, "ctx", "\n\nafter two");
  cap.finish();
  auto lines = linesOf(cap.err);
  ASSERT_EQ(3u, lines.size()) << cap.err;
  EXPECT_EQ("", lines[0]);
  EXPECT_EQ("", lines[1]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[2], m, prefixPattern)) << lines[2];
  EXPECT_EQ("ctx: after two", lines[2].substr(28));
}

TEST_F(LoggerTest, ControlBytesAreEscapedAndHighBytesPass) {
  OutputCapture cap;
  // The literal is split after \x7f because a hex escape takes in all hex digits that follow, and
  // the c is one.
  globalLogger.output(LOG_NOTICE, "",
                      "a\tb\x7f"
                      "c\r\x01\x1b \xc3\xa4\xff~");
  cap.finish();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cap.err, m, prefixPattern)) << cap.err;
  // Bytes from 0x80 up pass unchanged, even 0xff, which is never valid in UTF-8; tab and carriage
  // return are escaped like other control bytes.
  EXPECT_EQ("a\\x09b\\x7fc\\x0d\\x01\\x1b \xc3\xa4\xff~\n", cap.err.substr(28)) << "empty context adds no colon";
}

// Negative if b is earlier. A smaller microsecond part evens out: from 1.9 s to 2.1 s is 1000000 +
// (100000 - 900000) = 200000.
static long long microsBetween(const struct timeval& a, const struct timeval& b) {
  return (b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_usec - a.tv_usec);
}

// Waits for the clock to pass `micros` after `from` rather than trusting a sleep.
static struct timeval awaitElapsed(const struct timeval& from, long long micros) {
  struct timeval now;
  // Sleeps at least once, then rereads the clock until the span has really passed.
  do {
    usleep(500);
    gettimeofday(&now, nullptr);
  } while (microsBetween(from, now) < micros);
  return now;
}

TEST_F(LoggerTest, DeltaTimestampsShowElapsedMillisecondsRightAligned) {
  globalLogger.setDeltaTimestamps(true);
  struct timeval t0, t1, t2, t3;
  OutputCapture cap;
  LOG(LOG_NOTICE, "first");
  // Read after the first line is out, so waiting 10000 microseconds from here puts at least 10 ms
  // between the first two lines.
  gettimeofday(&t0, nullptr);
  awaitElapsed(t0, 10000);
  // Read before the second line is logged. Together with t3, read after the third, it encloses the
  // time between those two lines and so gives the upper limit checked at the end.
  gettimeofday(&t1, nullptr);
  LOG(LOG_NOTICE, "second\nmore");
  gettimeofday(&t2, nullptr);
  awaitElapsed(t2, 5000);
  LOG(LOG_NOTICE, "third");
  gettimeofday(&t3, nullptr);
  cap.finish();

  auto lines = linesOf(cap.err);
  ASSERT_EQ(4u, lines.size()) << cap.err;
  // The captured six characters hold the elapsed time, padded on the left. With "mS" they add 8 to
  // the usual 28, hence the 36 below.
  const std::regex deltaPattern(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}(.{6})mS N\] )");
  std::smatch m;
  // Only the shape is checked for the first line, as its value depends on whatever was logged
  // earlier in the process.
  ASSERT_TRUE(std::regex_search(lines[0], m, deltaPattern)) << lines[0];
  ASSERT_TRUE(std::regex_search(lines[1], m, deltaPattern)) << lines[1];
  // Copied because m is reused for the next search.
  std::string second = m[1].str();
  EXPECT_EQ("second", lines[1].substr(m[0].length()));
  // The indentation follows the longer prefix.
  EXPECT_EQ(36u, m[0].length());
  EXPECT_EQ(std::string(m[0].length(), ' ') + "more", lines[2]);
  ASSERT_TRUE(std::regex_search(lines[3], m, deltaPattern)) << lines[3];
  std::string third = m[1].str();

  for (const auto& field : {second, third})
    EXPECT_TRUE(std::regex_match(field, std::regex(R"( *\d+)"))) << "'" << field << "'";
  EXPECT_GE(std::stoll(second), 10) << second;
  EXPECT_GE(std::stoll(third), 5) << third;
  // Counted from the previous line, not from an earlier one: bounded by what the test saw around both calls.
  EXPECT_LE(std::stoll(third), microsBetween(t1, t3) / 1000) << third;
}

TEST_F(LoggerTest, DestinationsFollowDaemonModeAndErrorLevel) {
  // Lower numbers are more severe. In daemon mode a level up to errorLevel goes to stderr and the
  // others to stdout; duplicate sends the stderr lines to stdout too. LOG_CRIT (2) against LOG_ERR
  // (3) with duplicate thus reaches both. Outside daemon mode only stderr is used.
  struct Case {
    bool daemon;
    int errorLevel;
    bool duplicate;
    int level;
    bool toStderr, toStdout;
  } cases[] = {
      {false, LOG_ERR, true, LOG_ERR, true, false},    {false, LOG_ERR, true, LOG_DEBUG, true, false},
      {true, LOG_ERR, false, LOG_ERR, true, false},    {true, LOG_ERR, false, LOG_CRIT, true, false},
      {true, LOG_ERR, false, LOG_INFO, false, true},   {true, LOG_ERR, true, LOG_CRIT, true, true},
      {true, LOG_ERR, true, LOG_WARNING, false, true}, {true, LOG_DEBUG, false, LOG_DEBUG, true, false},
  };
  for (const auto& c : cases) {
    globalLogger.setDaemonMode(c.daemon);
    globalLogger.setErrorLevel(c.errorLevel, c.duplicate);
    OutputCapture cap;
    globalLogger.log(c.level, "dest");
    cap.finish();
    std::string where = "daemon " + std::to_string(c.daemon) + " err " + std::to_string(c.errorLevel) + " dup " +
                        std::to_string(c.duplicate) + " level " + std::to_string(c.level);
    EXPECT_EQ(c.toStderr, std::regex_search(cap.err, prefixPattern)) << where << " stderr: " << cap.err;
    EXPECT_EQ(c.toStdout, std::regex_search(cap.out, prefixPattern)) << where << " stdout: " << cap.out;
    if (c.toStderr && c.toStdout) {
      // Identical to the byte, so both copies carry the same time stamp.
      EXPECT_EQ(cap.err, cap.out) << where;
    }
  }
}

TEST_F(LoggerTest, OutOfRangeLevelsAreIgnored) {
  globalLogger.setLevel(LOG_WARNING);
  // The valid range is 0 to 7; values outside it leave the level as it was.
  globalLogger.setLevel(8);
  EXPECT_EQ(LOG_WARNING, globalLogger.level());
  globalLogger.setLevel(-1);
  EXPECT_EQ(LOG_WARNING, globalLogger.level());
  globalLogger.setLevel(0);
  EXPECT_EQ(0, globalLogger.level());

  // A rejected error level changes neither the level nor the duplicate flag.
  globalLogger.setDaemonMode(true);
  // Starts with the flag off, so that a rejected call which still stored its true would show up as
  // a copy on stdout.
  globalLogger.setErrorLevel(LOG_ERR, false);
  globalLogger.setErrorLevel(8, true);
  globalLogger.setErrorLevel(-1, true);
  globalLogger.setLevel(LOG_DEBUG);
  OutputCapture cap;
  globalLogger.log(LOG_INFO, "above error level");
  globalLogger.log(LOG_ERR, "at error level");
  cap.finish();
  // LOG_INFO is 6: had the 8 been accepted as error level, this line would have gone to stderr.
  EXPECT_EQ(std::string::npos, cap.err.find("above error level")) << cap.err;
  EXPECT_NE(std::string::npos, cap.out.find("above error level")) << cap.out;
  EXPECT_NE(std::string::npos, cap.err.find("at error level")) << cap.err;
  EXPECT_EQ(std::string::npos, cap.out.find("at error level")) << "duplicate flag must not have changed";
}

TEST_F(LoggerTest, LevelZeroIsSilentAndSkipsArgumentEvaluation) {
  globalLogger.setLevel(0);
  // Needed beside the log level, because in daemon mode the error level alone can let a line
  // through.
  globalLogger.setErrorLevel(0, true);
  globalLogger.setDaemonMode(true);
  int evaluated = 0;
  // Counts evaluations: LOG has to test the level before it touches its arguments.
  auto sideEffect = [&] { return ++evaluated; };
  OutputCapture cap;
  LOG(LOG_ERR, "error %d", sideEffect());
  LOG(LOG_DEBUG, "debug %d", sideEffect());
  globalLogger.log(LOG_ERR, "direct");
  cap.finish();
  EXPECT_EQ(0, evaluated);
  EXPECT_EQ("", cap.err);
  EXPECT_EQ("", cap.out);
  EXPECT_FALSE(globalLogger.isEnabled(LOG_ERR));
  // Level 0 still admits LOG_EMERG, which is 0 itself.
  EXPECT_TRUE(globalLogger.isEnabled(LOG_EMERG));
}

TEST_F(LoggerTest, IsEnabledWithOffset) {
  // The offset is subtracted from levels above LOG_WARNING, the result is kept within 5 to 7, and
  // the line is enabled if that does not exceed the log level. In the last two rows a shift would
  // wrongly enable the line: 4 - 3 = 1 is below 3, but 4 itself is not.
  struct Case {
    int logLevel, level, offset;
    bool enabled;
  } cases[] = {
      {5, 6, 0, false},  {5, 6, 1, true},  // 6 - 1 = 5
      {5, 7, 1, false},                    // 7 - 1 = 6
      {5, 7, 9, true},                     // 7 - 9 limited to 5
      {6, 5, -3, false},                   // 5 + 3 limited to 7
      {7, 5, -3, true},  {5, 4, -3, true}, // warnings are not shifted
      {3, 4, 3, false},  {2, 3, 2, false},
  };
  for (const auto& c : cases) {
    globalLogger.setLevel(c.logLevel);
    EXPECT_EQ(c.enabled, globalLogger.isEnabled(c.level, c.offset))
        << "log level " << c.logLevel << " level " << c.level << " offset " << c.offset;
  }
  // In daemon mode the error level opens the gate too.
  globalLogger.setLevel(0);
  globalLogger.setErrorLevel(LOG_ERR, false);
  EXPECT_FALSE(globalLogger.isEnabled(LOG_ERR));
  globalLogger.setDaemonMode(true);
  EXPECT_TRUE(globalLogger.isEnabled(LOG_ERR));
  // 4 is above both the log level 0 and the error level 3.
  EXPECT_FALSE(globalLogger.isEnabled(LOG_WARNING));
}

TEST_F(LoggerTest, ContextPrefixCombinations) {
  struct Case {
    // Type and id are joined by a blank and the name goes in parentheses; an empty part leaves no
    // stray blank.
    const char *type, *id, *name, *expected;
  } cases[] = {
      {"", "", "", ""},
      {"Application", "", "", "Application"},
      {"Pin", "7", "", "Pin 7"},
      {"", "7", "", "7"},
      {"", "", "led", "(led)"},
      {"Pin", "", "led", "Pin (led)"},
      {"Pin", "7", "led", "Pin 7 (led)"},
      {"", "7", "led", "7 (led)"},
  };
  for (const auto& c : cases) {
    TestObject o;
    o.type = c.type;
    o.id = c.id;
    o.name = c.name;
    EXPECT_EQ(c.expected, o.logContextPrefix()) << c.type << "|" << c.id << "|" << c.name;
  }
}

TEST_F(LoggerTest, ObjectLinesCarryContextAndOffset) {
  TestObject o;
  o.type = "Application";
  globalLogger.setLevel(LOG_INFO);
  OutputCapture cap;
  OLOG(o, LOG_INFO, "Terminated: %d", 3);
  // The change is logged with the old offset still in force: this line has no tag, and the later
  // change to -1 is tagged [+2]. Under the new -1 that later line would count as 7 and stay hidden
  // at level 6.
  o.setLogLevelOffset(2);
  o.setLogLevelOffset(2);               // unchanged: no line
  OLOG(o, LOG_DEBUG, "detail %s", "x"); // 7 - 2 = 5: shown
  o.setLogLevelOffset(-1);
  OLOG(o, LOG_INFO, "hidden"); // 6 + 1 = 7: not shown at level 6
  // Warnings are not shifted, so this one shows, yet it still carries the [-1] tag.
  OLOG(o, LOG_WARNING, "warned");
  cap.finish();

  auto lines = linesOf(cap.err);
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, prefixPattern)) << line;
    // Keeps mark and text and drops the time. The mark is that of the level passed in, not the
    // shifted one: the detail line shows D although it counted as 5.
    texts.push_back(m[2].str() + " " + line.substr(m[0].length()));
  }
  EXPECT_EQ((std::vector<std::string>{
                "I Application: Terminated: 3",
                "I Application: ### changed log level offset from 0 to 2",
                "D [+2] Application: detail x",
                "I [+2] Application: ### changed log level offset from 2 to -1",
                "W [-1] Application: warned",
            }),
            texts);
  EXPECT_EQ(-1, o.logLevelOffset());
}

TEST_F(LoggerTest, MessagesFromThreadsStayContiguous) {
  OutputCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i)
        globalLogger.log(LOG_NOTICE, "T%d-%d first\nT%d-%d second", t, i, t, i);
    });
  // All threads must be done before the capture ends, or late lines would miss the files.
  for (auto& th : threads)
    th.join();
  cap.finish();
  auto lines = linesOf(cap.err);
  // 4 threads with 50 messages of 2 lines each.
  ASSERT_EQ(400u, lines.size());
  // Steps through the lines in pairs. The order of messages between threads is left open; only the
  // two lines of one message must be adjacent.
  for (size_t i = 0; i < lines.size(); i += 2) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, prefixPattern)) << lines[i];
    // Cuts out the word at column 28, such as "T2-17", which names thread and message and has to
    // return on the following line.
    std::string tag = lines[i].substr(28, lines[i].find(' ', 28) - 28);
    EXPECT_EQ(std::string(28, ' ') + tag + " second", lines[i + 1]) << "after " << lines[i];
  }
}
