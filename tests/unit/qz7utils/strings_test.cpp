// SPDX-License-Identifier: ISC
// Formatting and text helpers.
#include "files.hpp"
#include "strings.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace qz7;

// ---- Formatting
// ---------------------------------------------------------------------------------------------

TEST(StringFormat, ResultsAroundAndBeyondTheFirstBufferAreComplete) {
  // The lengths close in on 128, where the terminating null decides: 127 characters plus the null
  // fill 128 bytes, while 128 characters need 129.
  for (size_t length : {0u, 1u, 126u, 127u, 128u, 129u, 300u, 5000u}) {
    std::string expected(length, 'q');
    // back() is undefined on an empty string, so length 0 has to skip this.
    if (length > 0) expected.back() = 'Z'; // the last byte must survive too
    EXPECT_EQ(expected, stringFormat("%s", expected.c_str())) << "length " << length;
  }
  // The width makes the result long here, not the argument: 7 is padded with 299 spaces.
  EXPECT_EQ(300u, stringFormat("%300d", 7).size());
}

TEST(StringFormat, AppendKeepsExistingTextAndFormatsArguments) {
  std::string s = "n=";
  stringFormatAppend(s, "%d/%s/%05.1f", -12, "x", 3.14159);
  // %05.1f rounds 3.14159 to 3.1 and pads it with zeros to five characters, giving 003.1.
  EXPECT_EQ("n=-12/x/003.1", s);
  std::string big(200, 'b');
  stringFormatAppend(s, "[%s]", big.c_str());
  EXPECT_EQ("n=-12/x/003.1[" + big + "]", s);
}

TEST(TimeFormat, FormatsGivenTimeAndRetriesWithLargerBuffer) {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  // tm_mon counts from 0, so 4 is May; tm_mday counts from 1.
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 12;
  t.tm_min = 3;
  t.tm_sec = 9;
  // strftime does not work out the weekday from the date. The %c below prints it, so it is set by
  // hand: 1 May 2024 is a Wednesday.
  t.tm_wday = 3;
  EXPECT_EQ("2024-05-01 12:03:09", timeFormat("%Y-%m-%d %H:%M:%S", &t));
  // 44 characters do not fit the first buffer but fit five times the format's length.
  EXPECT_EQ("2024202420242024202420242024202420242024"
            "2024",
            timeFormat("%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y%Y", &t));
  // 48 characters fit neither attempt: nothing is added.
  std::string s = "keep";
  // In the C locale %c gives 24 characters, "Wed May  1 12:03:09 2024". The format itself has 4,
  // so five times its length is 20, far below the 48 needed.
  timeFormatAppend(s, "%c%c", &t);
  EXPECT_EQ("keep", s);
  timeFormatAppend(s, " %Y", &t);
  EXPECT_EQ("keep 2024", s);
  // strftime returns 0 both for an empty result and for a buffer that is too small, so an empty
  // format must not be mistaken for endless lack of room.
  EXPECT_EQ("", timeFormat("", &t));
}

TEST(TimeFormat, NullTimeMeansNow) {
  // The clock is read before timeFormat reads it, so the formatted year can be equal or later, but
  // not earlier.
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
    // An empty path gets no slash, because "/f7" would turn a relative name into one under the
    // root.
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
  // A null pointer compares like an empty string, on either its own or both sides.
  EXPECT_TRUE(equalsIgnoreCase(nullptr, ""));
  EXPECT_TRUE(equalsIgnoreCase(nullptr, nullptr));
  // A prefix is tried in both orders, so a comparison that stops at the end of one string without
  // looking at the other fails here.
  EXPECT_FALSE(equalsIgnoreCase("ab", "abc"));
  EXPECT_FALSE(equalsIgnoreCase("abc", "ab"));
  EXPECT_FALSE(equalsIgnoreCase(nullptr, "a"));
  // The last two bytes are a UTF-8 capital A umlaut. They stay as they are: ASCII letters change
  // case, multibyte characters do not.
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
    // 0 means no limit. Matches do not overlap and the result is not rescanned: "aaaa" with "aa"
    // to "a" becomes "aa", not "a".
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
    // The first separator splits the line, so "a=b=c" gives "b=c" as the value. White space goes
    // around the key and before the value, but stays after the value. An empty key gives false,
    // yet both outputs are still written.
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
    // The old contents show that both outputs are replaced, even by empty text or when the result
    // is false.
    std::string key = "old", value = "old";
    EXPECT_EQ(c.result, keyAndValue(c.line, key, value, c.separator)) << c.line;
    EXPECT_EQ(c.key, key) << c.line;
    EXPECT_EQ(c.value, value) << c.line;
  }
  std::string key = "old", value = "old";
  EXPECT_FALSE(keyAndValue("no separator here", key, value));
  EXPECT_FALSE(keyAndValue("k=v", key, value, ':'));
}

// The cursor is taken by reference so the caller can check where splitting ended. With
// stopAtLineEnd set, text holding a line end would run into the size guard, since nextPart keeps
// returning true there.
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
  // A null or exhausted cursor leaves the output untouched.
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
    // At a line end the call succeeds again with an empty part and does not move. A caller reading
    // several lines must step over the line end itself.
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
  // The first match wins when a key is repeated.
  EXPECT_EQ("1", valueForKey("a=1\na=2", "a"));
  // The value runs up to the newline, so the carriage return of a CRLF line stays in it.
  EXPECT_EQ("v\r", valueForKey("k=v\r\n", "k"));
  EXPECT_EQ("", valueForKey("mask=\nx=1", "mask"));
  EXPECT_EQ("0.0.0.0", addressForKey("mask=\nx=1", "mask"));
}

TEST(ShellQuote, QuotesAsOneWord) {
  EXPECT_EQ("''", shellQuote(""));
  EXPECT_EQ("'abc'", shellQuote("abc"));
  std::string quoted = shellQuote("it's");
  // A quote inside the text closes the quoted run, adds a double-quoted ' and opens a new run. One
  // character thus becomes five: 2 outer quotes + 3 letters + 5 = 10.
  EXPECT_EQ("'it'\"'\"'s'", quoted);
  EXPECT_EQ(10u, quoted.size());
  EXPECT_EQ("''\"'\"''\"'\"''", shellQuote("''"));
}

// What /bin/sh makes of `printf %s <quoted>`.
static std::string shellEcho(const std::string& quoted) {
  // %s prints its argument without interpreting backslashes, and no newline is added, so the
  // output can be compared byte for byte.
  std::string command = "printf %s " + quoted;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  // Read to the end before pclose, which waits for the child; a child still writing to a closed
  // pipe would fail.
  readWhole(p, out);
  int status = pclose(p);
  // The status is added to the text so that a failing command cannot pass on matching output.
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
    // A std::string with an explicit length is needed for bytes such as 00, at which a plain
    // literal would end.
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
    // The first byte is the most significant of the six. Text that does not give exactly six bytes
    // yields 0; with spaces, reading ends after the first byte.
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
