#include "utils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qz7;
namespace fs = std::filesystem;

// ---- Formatting
// ---------------------------------------------------------------------------------------------

TEST(StringFormat, ResultsAroundAndBeyondTheFirstBufferAreComplete) {
  for (size_t length : {0u, 1u, 126u, 127u, 128u, 129u, 300u, 5000u}) {
    std::string expected(length, 'q');
    if (length > 0) expected.back() = 'Z'; // the last byte must survive too
    EXPECT_EQ(expected, stringFormat("%s", expected.c_str())) << "length " << length;
  }
  EXPECT_EQ(300u, stringFormat("%300d", 7).size());
}

TEST(StringFormat, AppendKeepsExistingTextAndFormatsArguments) {
  std::string s = "n=";
  stringFormatAppend(s, "%d/%s/%05.1f", -12, "x", 3.14159);
  EXPECT_EQ("n=-12/x/003.1", s);
  std::string big(200, 'b');
  stringFormatAppend(s, "[%s]", big.c_str());
  EXPECT_EQ("n=-12/x/003.1[" + big + "]", s);
}

TEST(TimeFormat, FormatsGivenTimeAndRetriesWithLargerBuffer) {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 12;
  t.tm_min = 3;
  t.tm_sec = 9;
  t.tm_wday = 3;
  EXPECT_EQ("2024-05-01 12:03:09", timeFormat("%Y-%m-%d %H:%M:%S", &t));
  // 44 characters do not fit the first buffer but fit five times the format's length.
  EXPECT_EQ("2024202420242024202420242024202420242024"
            "2024",
            timeFormat("%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y", &t));
  // 48 characters fit neither attempt: nothing is added.
  std::string s = "keep";
  timeFormatAppend(s, "%c%c", &t);
  EXPECT_EQ("keep", s);
  timeFormatAppend(s, " %Y", &t);
  EXPECT_EQ("keep 2024", s);
  EXPECT_EQ("", timeFormat("", &t));
}

TEST(TimeFormat, NullTimeMeansNow) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  std::string year = timeFormat("%Y");
  // Around New Year the clock may move on between the two reads.
  EXPECT_TRUE(year == timeFormat("%Y", &local) || std::stoi(year) == local.tm_year + 1900 + 1) << year;
}

TEST(PathFormat, AddsOneSlashWhenNeeded) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {{"", "f7"}, {"dir", "dir/f7"}, {"dir/", "dir/f7"}, {"/", "/f7"}};
  for (const auto& c : cases) {
    std::string p = c.path;
    pathFormatAppend(p, "f%d", 7);
    EXPECT_EQ(c.expected, p) << "path '" << c.path << "'";
  }
}

// ---- Text
// ---------------------------------------------------------------------------------------------------

TEST(Text, CaseAndTrim) {
  EXPECT_TRUE(equalsIgnoreCase("HeLLo", "hello"));
  EXPECT_TRUE(equalsIgnoreCase(nullptr, ""));
  EXPECT_TRUE(equalsIgnoreCase(nullptr, nullptr));
  EXPECT_FALSE(equalsIgnoreCase("ab", "abc"));
  EXPECT_FALSE(equalsIgnoreCase("abc", "ab"));
  EXPECT_FALSE(equalsIgnoreCase(nullptr, "a"));
  EXPECT_EQ("mixed 123 \xc3\x84", lowerCase("MiXeD 123 \xc3\x84"));

  EXPECT_EQ("a b", trim(" \t\r\n a b \v\f\n"));
  EXPECT_EQ("a b \n", trim(" a b \n", true, false));
  EXPECT_EQ(" a b", trim(" a b \n", false, true));
  EXPECT_EQ("", trim(" \t \n"));
  EXPECT_EQ("", trim(""));
}

TEST(Text, StringSubstitute) {
  struct Case {
    const char *text, *search, *replacement;
    size_t maxCount;
    const char* expected;
  } cases[] = {
      {"aaa", "a", "aa", 0, "aaaaaa"}, // replacements are not searched again
      {"a.b.c", ".", "-", 1, "a-b.c"}, {"a.b.c", ".", "-", 2, "a-b-c"}, {"a.b.c", ".", "", 0, "abc"},
      {"abab", "ab", "x", 0, "xx"},    {"aaaa", "aa", "a", 0, "aa"},    {"none", "x", "y", 0, "none"},
      {"", "x", "y", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, stringSubstitute(c.text, c.search, c.replacement, c.maxCount))
        << c.text << " / " << c.search << " -> " << c.replacement;
}

TEST(Text, KeyAndValue) {
  struct Case {
    const char* line;
    char separator;
    bool result;
    const char *key, *value;
  } cases[] = {
      {"  key = value  ", '=', true, "key", "value  "},
      {"a=b=c", '=', true, "a", "b=c"},
      {"k:\tv", ':', true, "k", "v"},
      {"k=", '=', true, "k", ""},
      {"  = v", '=', false, "", "v"},
  };
  for (const auto& c : cases) {
    std::string key = "old", value = "old";
    EXPECT_EQ(c.result, keyAndValue(c.line, key, value, c.separator)) << c.line;
    EXPECT_EQ(c.key, key) << c.line;
    EXPECT_EQ(c.value, value) << c.line;
  }
  std::string key = "old", value = "old";
  EXPECT_FALSE(keyAndValue("no separator here", key, value));
  EXPECT_FALSE(keyAndValue("k=v", key, value, ':'));
}

static std::vector<std::string> allParts(const char*& cursor, char separator, bool stopAtLineEnd) {
  std::vector<std::string> parts;
  std::string part;
  while (nextPart(cursor, part, separator, stopAtLineEnd)) {
    parts.push_back(part);
    if (parts.size() > 10) break; // a cursor that does not move would loop forever
  }
  return parts;
}

TEST(Text, NextPartSplitsAtSeparator) {
  const char* cursor = "1.2.3";
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), allParts(cursor, '.', false));
  EXPECT_EQ('\0', *cursor);

  cursor = "a,,b";
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), allParts(cursor, ',', false));

  cursor = "a,b\nc";
  EXPECT_EQ((std::vector<std::string>{"a", "b\nc"}), allParts(cursor, ',', false));

  const char* nothing = nullptr;
  std::string part = "old";
  EXPECT_FALSE(nextPart(nothing, part, ','));
  const char* empty = "";
  EXPECT_FALSE(nextPart(empty, part, ','));
  EXPECT_EQ("old", part);
}

TEST(Text, NextPartNeverConsumesALineEnd) {
  for (const char* text : {"a,b\nc", "a,b\r\nc"}) {
    const char* cursor = text;
    std::string part;
    ASSERT_TRUE(nextPart(cursor, part, ',', true));
    EXPECT_EQ("a", part);
    ASSERT_TRUE(nextPart(cursor, part, ',', true));
    EXPECT_EQ("b", part);
    EXPECT_EQ(text + 3, cursor) << "cursor must rest on the line end";
    ASSERT_TRUE(nextPart(cursor, part, ',', true));
    EXPECT_EQ("", part);
    EXPECT_EQ(text + 3, cursor);
  }
}

TEST(Text, ValueForKey) {
  const std::string text = "dhcp=on\nipaddr=10.0.0.2";
  EXPECT_EQ("10.0.0.2", valueForKey(text, "ipaddr"));
  EXPECT_EQ("on", valueForKey(text, "dhcp"));
  EXPECT_EQ("", valueForKey(text, "gateway"));
  EXPECT_EQ("0.0.0.0", addressForKey(text, "gateway"));
  EXPECT_EQ("10.0.0.2", addressForKey(text, "ipaddr"));
  // The key is found anywhere, also inside a longer word or mid-line.
  EXPECT_EQ("1.2.3.4 rest", valueForKey("x myipaddr=1.2.3.4 rest\nipaddr=5", "ipaddr"));
  EXPECT_EQ("1", valueForKey("a=1\na=2", "a"));
  EXPECT_EQ("v\r", valueForKey("k=v\r\n", "k"));
  EXPECT_EQ("", valueForKey("mask=\nx=1", "mask"));
  EXPECT_EQ("0.0.0.0", addressForKey("mask=\nx=1", "mask"));
}

TEST(ShellQuote, QuotesAsOneWord) {
  EXPECT_EQ("''", shellQuote(""));
  EXPECT_EQ("'abc'", shellQuote("abc"));
  std::string quoted = shellQuote("it's");
  EXPECT_EQ("'it'\"'\"'s'", quoted);
  EXPECT_EQ(10u, quoted.size());
  EXPECT_EQ("''\"'\"''\"'\"''", shellQuote("''"));
}

// What /bin/sh makes of `printf %s <quoted>`.
static std::string shellEcho(const std::string& quoted) {
  std::string command = "printf %s " + quoted;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  readWhole(p, out);
  int status = pclose(p);
  if (status != 0) out += "<status " + std::to_string(status) + ">";
  return out;
}

TEST(ShellQuote, HostileTextsSurviveTheShellUnchanged) {
  const std::string texts[] = {
      "it's",
      "'",
      "''",
      "'\"'\"'",
      "$(echo injected)",
      "`echo injected`",
      "$HOME",
      "${PATH}",
      "a b\tc\nd",
      "; echo injected",
      "| cat",
      "&& false",
      "\\",
      "\\'",
      "\"",
      "*",
      "?[a]~",
      "-n",
      "--",
      "!$",
      "trailing\\",
      "# not a comment",
      "\xc3\xa4 utf8",
      "x\ny'z\n",
  };
  for (const auto& text : texts)
    EXPECT_EQ(text, shellEcho(shellQuote(text))) << "text: " << text;
}

TEST(Hex, HexToBinary) {
  struct Case {
    const char* text;
    bool spaces;
    size_t maxBytes;
    std::string expected;
  } cases[] = {
      {"00:40:9d:00:00:01", false, 0, std::string("\x00\x40\x9d\x00\x00\x01", 6)},
      {"0A0bFf", false, 0, "\x0a\x0b\xff"},
      {"01-02:03", false, 0, "\x01\x02\x03"},
      {"0:4:", false, 0, std::string("\x00\x04", 2)}, // a lone digit before a separator is a byte
      {"01 02", false, 0, "\x01"},                    // space ends the text unless allowed
      {"01 02", true, 0, "\x01\x02"},
      {"1 2 ", true, 0, "\x01\x02"},
      {"0102zz03", false, 0, "\x01\x02"},
      {"010203", false, 2, "\x01\x02"},
      {"", false, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, hexToBinary(c.text, c.spaces, c.maxBytes)) << "text '" << c.text << "'";
}

TEST(Hex, BinaryToHexRoundTrip) {
  std::string bytes("\x00\x7f\x80\xff\x12", 5);
  EXPECT_EQ("007F80FF12", binaryToHex(bytes));
  EXPECT_EQ("007f80ff12", binaryToHex(bytes, false));
  EXPECT_EQ(bytes, hexToBinary(binaryToHex(bytes)));
  EXPECT_EQ("", binaryToHex(""));
}

TEST(Hex, MacAddressFromText) {
  struct Case {
    const char* text;
    uint64_t expected;
  } cases[] = {
      {"00:40:9d:12:34:56", 0x00409d123456ull},
      {"00409D123456", 0x00409d123456ull},
      {"0:40:9d:12:34:56", 0x00409d123456ull},
      {"ff:ff:ff:ff:ff:ff", 0xffffffffffffull},
      {"00:40:9d:12:34", 0},    // five bytes
      {"00 40 9d 12 34 56", 0}, // spaces are not separators here
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, macAddressFromText(c.text)) << c.text;
}

// ---- URLs
// ---------------------------------------------------------------------------------------------------

TEST(Url, SplitUrl) {
  struct Case {
    const char *url, *scheme, *host, *path, *user, *password;
  } cases[] = {
      {"https://user:pw@host:8080/a?b=1", "https", "host:8080", "/a?b=1", "user", "pw"},
      {"host?x=1", "", "host", "/?x=1", "", ""},
      {"http://host", "http", "host", "", "", ""},
      {"http://host/", "http", "host", "/", "", ""},
      {"http://user@host/p", "http", "host", "/p", "user", ""},
      {"https://h.example?q=1", "https", "h.example", "/?q=1", "", ""},
      {"http://[fe80::1]:8080/x", "http", "[fe80::1]:8080", "/x", "", ""},
      {"plainhost", "", "plainhost", "", "", ""},
      {"file:///etc/x", "file", "etc", "/x", "", ""},
      // user info ends the authority only when it stands in it
      {"http://h/p?mail=a@other:81/x", "http", "h", "/p?mail=a@other:81/x", "", ""},
      {"http://h?a@b", "http", "h", "/?a@b", "", ""},
      {"http://u@h/p@q", "http", "h", "/p@q", "u", ""},
  };
  for (const auto& c : cases) {
    std::string scheme = "?", host = "?", path = "?", user = "?", password = "?";
    splitUrl(c.url, &scheme, &host, &path, &user, &password);
    EXPECT_EQ(c.scheme, scheme) << c.url;
    EXPECT_EQ(c.host, host) << c.url;
    EXPECT_EQ(c.path, path) << c.url;
    EXPECT_EQ(c.user, user) << c.url;
    EXPECT_EQ(c.password, password) << c.url;
  }
}

TEST(Url, SplitUrlOutputsMayBeOmitted) {
  std::string host, password;
  splitUrl("https://u:secret@example.org:443/p", nullptr, &host, nullptr, nullptr, &password);
  EXPECT_EQ("example.org:443", host);
  EXPECT_EQ("secret", password);
  splitUrl("https://example.org", nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(Url, SplitHostPort) {
  struct Case {
    const char* hostPart;
    const char* host;
    uint16_t port; // 443 means "left unchanged"
    bool valid;    // a port, if any, from 1 to 65535
  } cases[] = {
      {"[fe80::1]:8080", "[fe80::1]", 8080, true}, {"[fe80::1]", "[fe80::1]", 443, true},
      {"myhost", "myhost", 443, true},             {"myhost:80", "myhost", 80, true},
      {"myhost:", "myhost", 443, true},            {"myhost:x1", "myhost", 443, false},
      {"myhost:65535", "myhost", 65535, true},     {"myhost:99999", "myhost", 443, false},
      {"10.0.0.1:0", "10.0.0.1", 0, false},        {"myhost:80x", "myhost", 80, false},
      {"myhost:-1", "myhost", 443, false},
  };
  for (const auto& c : cases) {
    std::string host = "?";
    uint16_t port = 443;
    EXPECT_EQ(splitHostPort(c.hostPart, &host, &port), c.valid) << c.hostPart;
    EXPECT_EQ(c.host, host) << c.hostPart;
    EXPECT_EQ(c.port, port) << c.hostPart;
  }
  uint16_t port = 1;
  EXPECT_TRUE(splitHostPort("h:2", nullptr, &port));
  EXPECT_EQ(2, port);
}

// ---- Lines and files
// ----------------------------------------------------------------------------------------

// A real stdio stream over the given bytes.
static FILE* streamOf(const std::string& bytes) {
  FILE* f = tmpfile();
  if (!f) return nullptr;
  fwrite(bytes.data(), 1, bytes.size(), f);
  rewind(f);
  return f;
}

static std::vector<std::string> allLines(const std::string& bytes) {
  std::vector<std::string> lines;
  FILE* f = streamOf(bytes);
  if (!f) return {"<tmpfile failed>"};
  std::string line;
  while (readLine(f, line)) {
    lines.push_back(line);
    if (lines.size() > 100) break;
  }
  EXPECT_EQ("", line) << "a failed read leaves an empty string";
  fclose(f);
  return lines;
}

TEST(ReadLine, LineEndsAndLastLine) {
  using L = std::vector<std::string>;
  struct Case {
    std::string bytes;
    L lines;
  } cases[] = {
      {"", L{}},
      {"a\nb\n", L{"a", "b"}},
      {"a\nb", L{"a", "b"}}, // last line without line end
      {"a\r\nb\r\n", L{"a", "b"}},
      {"a\rb\n", L{"a\rb"}}, // '\r' inside a line stays
      {"abc\r", L{"abc"}},   // chunk-final '\r' at end of file
      {"\n\n", L{"", ""}},
      {"\r\n", L{""}},
      {"x\n\ny", L{"x", "", "y"}},
      {std::string("a\0b\nc", 5), L{std::string("a\0b", 3), "c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.lines, allLines(c.bytes)) << "bytes '" << c.bytes << "'";
}

TEST(ReadLine, LongLinesSpanChunks) {
  using L = std::vector<std::string>;
  std::string x1021(1021, 'x'), x1022(1022, 'x'), long3000(3000, 'y');
  long3000[1500] = 'M';
  // 1021 bytes + '\r' fill a whole chunk: that '\r' ends the line, the '\n' then ends an empty one.
  EXPECT_EQ((L{x1021, ""}), allLines(x1021 + "\r\n"));
  // The '\r' opens the next chunk and pairs with its '\n'.
  EXPECT_EQ((L{x1022}), allLines(x1022 + "\r\n"));
  EXPECT_EQ((L{x1022, "z"}), allLines(x1022 + "\nz"));
  EXPECT_EQ((L{long3000, "end"}), allLines(long3000 + "\nend"));
  EXPECT_EQ((L{long3000}), allLines(long3000));
  // A '\r' inside a long line is kept when it does not end a chunk.
  std::string withCr = std::string(500, 'a') + "\r" + std::string(1500, 'b');
  EXPECT_EQ((L{withCr}), allLines(withCr + "\n"));
}

TEST(ReadLine, ReadErrorIsFalse) {
  FILE* f = fopen("/dev/null", "w"); // not readable
  ASSERT_NE(nullptr, f);
  std::string line = "old";
  EXPECT_FALSE(readLine(f, line));
  fclose(f);
}

class FileTest : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qz7utils-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string path(const char* name) const { return dir + "/" + name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string content(const std::string& p) {
    std::string text;
    ErrorPtr err = readFile(p, text);
    return err ? "<" + Error::textOf(err) + ">" : text;
  }
};

// Runs `body` in a child process whose files may grow to at most `maxFileSize` bytes; returns the
// child's exit status (the body's result) or -1.
template <class F> static int withFileSizeLimit(rlim_t maxFileSize, F body) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN); // the write then fails with EFBIG or comes back short
    struct rlimit limit = {maxFileSize, maxFileSize};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(FileTest, ReadFirstLineTrimsAndLeavesStringOnFailure) {
  ASSERT_FALSE(writeFile(path("a"), "  \t hello world \r\nsecond\n"));
  std::string line = "old";
  EXPECT_TRUE(readFirstLine(path("a"), line));
  EXPECT_EQ("hello world", line);

  ASSERT_FALSE(writeFile(path("empty"), ""));
  line = "old";
  EXPECT_FALSE(readFirstLine(path("empty"), line));
  EXPECT_EQ("old", line);
  EXPECT_FALSE(readFirstLine(path("missing"), line));
  EXPECT_EQ("old", line);

  ASSERT_FALSE(writeFile(path("blank"), "\nsecond\n"));
  EXPECT_TRUE(readFirstLine(path("blank"), line));
  EXPECT_EQ("", line);
}

TEST_F(FileTest, WriteAndReadWholeFiles) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i)
    bytes += static_cast<char>(i * 7);
  ASSERT_FALSE(writeFile(path("bin"), bytes));
  EXPECT_EQ(bytes, content(path("bin")));

  // Truncates a longer file; an empty text empties it.
  ASSERT_FALSE(writeFile(path("bin"), "short"));
  EXPECT_EQ("short", content(path("bin")));
  ASSERT_FALSE(writeFile(path("bin"), ""));
  EXPECT_EQ(0u, fs::file_size(path("bin")));
  ASSERT_FALSE(writeFile(path("new-empty"), ""));
  EXPECT_TRUE(fs::exists(path("new-empty")));

  // readWhole continues from the current position and replaces the string.
  FILE* f = fopen(path("bin").c_str(), "w+");
  ASSERT_NE(nullptr, f);
  fputs("0123456789", f);
  fseek(f, 4, SEEK_SET);
  std::string rest = "old";
  EXPECT_TRUE(readWhole(f, rest));
  EXPECT_EQ("456789", rest);
  fclose(f);
}

TEST_F(FileTest, OpenFailuresAreSystemErrors) {
  std::string text = "old";
  ErrorPtr err = readFile(path("missing"), text);
  EXPECT_TRUE(Error::matches(err, "System", ENOENT)) << Error::textOf(err);
  EXPECT_STREQ("No such file or directory", err->message());

  err = writeFile(path("no/such/dir"), "x");
  EXPECT_TRUE(Error::matches(err, "System", ENOENT)) << Error::textOf(err);

  err = readFile(dir, text); // a directory opens but cannot be read
  EXPECT_TRUE(Error::matches(err, "System", EISDIR)) << Error::textOf(err);
}

TEST_F(FileTest, WriteFailuresAreNeverSuccess) {
  ErrorPtr err = writeFile("/dev/full", "some bytes");
  EXPECT_TRUE(Error::matches(err, "System", ENOSPC)) << Error::textOf(err);

  // A write that stores only part of the text reports no errno; it must still fail.
  std::string p = path("limited");
  int rc = withFileSizeLimit(10, [&] {
    ErrorPtr e = writeFile(p, std::string(20, 'w'));
    if (!e) return 1;
    return Error::matches(e, "System", ENOSPC) ? 0 : 2;
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(10u, fs::file_size(p));
}

TEST_F(FileTest, ReplaceFileWritesContentAndExactMode) {
  mode_t old = umask(077);
  ErrorPtr err = replaceFile(path("state"), "first\n", 0644);
  ErrorPtr err2 = replaceFile(path("other"), "x", 0600);
  umask(old);
  ASSERT_FALSE(err) << Error::textOf(err);
  ASSERT_FALSE(err2) << Error::textOf(err2);
  EXPECT_EQ("first\n", content(path("state")));
  struct stat st;
  ASSERT_EQ(0, stat(path("state").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(path("other").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);

  ASSERT_FALSE(replaceFile(path("state"), "", 0640));
  EXPECT_EQ("", content(path("state")));
  ASSERT_EQ(0, stat(path("state").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ((std::vector<std::string>{"other", "state"}), entries()) << "no temporary file may remain";
}

// Directory scans (the alert fetch) skip dot files; the temporary file must be one of them, or
// an orphan left by a power cut would be read as an entry.
TEST_F(FileTest, ReplaceFileWritesThroughAHiddenTemporaryName) {
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  ASSERT_FALSE(replaceFile(path("alert_x"), "{}", 0644));
  ASSERT_FALSE(replaceFile(path("alert_x"), "{\"id\":1}", 0644));
  alignas(struct inotify_event) char buffer[4096];
  ssize_t n = read(in, buffer, sizeof buffer);
  close(in);
  ASSERT_GT(n, 0);
  std::vector<std::string> created, movedTo;
  for (char* p = buffer; p < buffer + n;) {
    auto* ev = reinterpret_cast<struct inotify_event*>(p);
    std::string name = ev->len ? ev->name : "";
    if (ev->mask & IN_CREATE) created.push_back(name);
    if (ev->mask & IN_MOVED_FROM) {
      EXPECT_EQ(created.empty() ? "" : created.back(), name);
    }
    if (ev->mask & IN_MOVED_TO) movedTo.push_back(name);
    p += sizeof(struct inotify_event) + ev->len;
  }
  ASSERT_EQ(2u, created.size());
  for (const auto& c : created)
    EXPECT_EQ(0u, c.rfind(".alert_x.tmp", 0)) << c;
  EXPECT_EQ((std::vector<std::string>{"alert_x", "alert_x"}), movedTo);
  EXPECT_EQ("{\"id\":1}", content(path("alert_x")));
  EXPECT_EQ((std::vector<std::string>{"alert_x"}), entries());
}

TEST_F(FileTest, FailedReplaceKeepsTheOldFile) {
  ASSERT_FALSE(replaceFile(path("state"), "old content", 0644));
  std::string p = path("state");
  int rc = withFileSizeLimit(100, [&] {
    ErrorPtr e = replaceFile(p, std::string(5000, 'n'), 0644);
    if (!e) return 1;
    return Error::hasDomain(e, "System") && e->code() != 0 ? 0 : 2;
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ("old content", content(p));
  EXPECT_EQ((std::vector<std::string>{"state"}), entries()) << "the temporary file must be removed";

  ErrorPtr err = replaceFile(path("missing-dir/state"), "x");
  EXPECT_TRUE(Error::matches(err, "System", ENOENT)) << Error::textOf(err);
}

// ---- Hashes
// -------------------------------------------------------------------------------------------------

// The definition: reflected polynomial, one bit at a time.
static uint32_t crc32BitByBit(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

TEST(Hashes, Crc32KnownValues) {
  EXPECT_EQ(0x352441C2u, crc32("abc", 3));
  EXPECT_EQ(0xCBF43926u, crc32("123456789", 9));
  EXPECT_EQ(0u, crc32("", 0));
}

TEST(Hashes, Crc32MatchesBitwiseDefinitionAndContinuesOverBlocks) {
  std::string data;
  uint32_t seed = 12345;
  for (int i = 0; i < 4099; ++i) {
    seed = seed * 1103515245u + 12345u;
    data += static_cast<char>(seed >> 16);
  }
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    ASSERT_EQ(crc32BitByBit(one), crc32(one.data(), 1)) << "byte " << b;
  }
  uint32_t whole = crc32(data.data(), data.size());
  EXPECT_EQ(crc32BitByBit(data), whole);
  for (size_t cut : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(4098), data.size()}) {
    uint32_t first = crc32(data.data(), cut);
    EXPECT_EQ(whole, crc32(data.data() + cut, data.size() - cut, first)) << "cut at " << cut;
  }
  // Three blocks in a row.
  uint32_t c = crc32(data.data(), 100);
  c = crc32(data.data() + 100, 1000, c);
  c = crc32(data.data() + 1100, data.size() - 1100, c);
  EXPECT_EQ(whole, c);
}

// The fast path works on eight bytes at a time: every length and start offset around it.
TEST(Hashes, Crc32AnyLengthAndAlignment) {
  std::string data;
  for (int i = 0; i < 64; ++i) data += static_cast<char>(i * 37 + 11);
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t length = 0; length + offset <= data.size(); ++length)
      ASSERT_EQ(crc32BitByBit(data.substr(offset, length)), crc32(data.data() + offset, length))
          << "offset " << offset << " length " << length;
}

TEST(Hashes, Fnv1a32) {
  EXPECT_EQ(2166136261u, fnv1a32("", 0));
  EXPECT_EQ(0xE40C292Cu, fnv1a32("a", 1));
  EXPECT_EQ(0xBF9CF968u, fnv1a32("foobar", 6));
  const unsigned char number[4] = {0x00, 0x00, 0x05, 0x39}; // 1337, most significant byte first
  EXPECT_EQ(0x96899F33u, fnv1a32(number, 4));
  // Continuing from a previous state equals hashing the concatenation.
  EXPECT_EQ(fnv1a32("foobar", 6), fnv1a32("bar", 3, fnv1a32("foo", 3)));
}

// ---- files in a world-writable directory

TEST(TrustedFiles, OnlyRootsRegularFilesThatNobodyElseCanWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: root's files are the trusted ones";
  char dirName[] = "/tmp/qz7trustXXXXXX";
  ASSERT_TRUE(mkdtemp(dirName));
  std::string dir = dirName;
  auto make = [&](const char* name, mode_t mode) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(Error::isOK(writeFile(path, "7\n")));
    chmod(path.c_str(), mode);
    return path;
  };
  struct {
    std::string path;
    bool trusted;
  } cases[] = {
      {make("plain", 0644), true},
      {make("private", 0600), true},
      {make("group-writable", 0664), false},
      {make("world-writable", 0666), false},
      {dir + "/missing", false},
  };
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir + "/link";
  ASSERT_EQ(symlink(cases[0].path.c_str(), link.c_str()), 0);
  std::string other = make("others", 0644);
  ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  // Anyone may give a file of root's a second name where the kernel allows it.
  std::string linked = make("linked", 0644), secondName = dir + "/second-name";
  ASSERT_EQ(::link(linked.c_str(), secondName.c_str()), 0);
  for (const std::string& path : {fifo, link, dir, other, linked, secondName}) {
    std::string line = "unchanged";
    EXPECT_FALSE(readTrustedFirstLine(path, line)) << path << ": no fifo waits, no link is followed";
    EXPECT_EQ(line, "unchanged");
  }
  for (const auto& c : cases) {
    std::string line;
    EXPECT_EQ(readTrustedFirstLine(c.path, line), c.trusted) << c.path;
    if (c.trusted) {
      EXPECT_EQ(line, "7");
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(TrustedFiles, WrittenAnewWhateverStoodThere) {
  char dirName[] = "/tmp/qz7anewXXXXXX";
  ASSERT_TRUE(mkdtemp(dirName));
  std::string dir = dirName;
  std::string victim = dir + "/victim", path = dir + "/name";
  ASSERT_TRUE(Error::isOK(writeFile(victim, "precious")));
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  EXPECT_TRUE(Error::isOK(writeFileAnew(path, "new", 0644)));
  std::string text;
  ASSERT_TRUE(Error::isOK(readFile(victim, text)));
  EXPECT_EQ(text, "precious") << "the link was not followed";
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0022, 0u) << "no group or world write";
  // A fifo and a directory with a file in it: the new file takes the name; the directory is
  // moved aside whole, beside the name.
  std::string fifo = dir + "/fifo", sub = dir + "/sub";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  ASSERT_TRUE(Error::isOK(writeFile(sub + "/kept", "planted")));
  for (const std::string& name : {fifo, sub}) {
    EXPECT_TRUE(Error::isOK(writeFileAnew(name, "x", 0644))) << name;
    ASSERT_TRUE(Error::isOK(readFile(name, text))) << name;
    EXPECT_EQ(text, "x");
  }
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(".sub.", 0) != 0) continue;
    ++aside;
    ASSERT_TRUE(Error::isOK(readFile(entry.path().string() + "/kept", text)));
    EXPECT_EQ(text, "planted");
  }
  EXPECT_EQ(aside, 1);
  std::filesystem::remove_all(dir);
}
