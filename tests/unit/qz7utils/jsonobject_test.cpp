// SPDX-License-Identifier: ISC
#include "jsonobject.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace qz7;

namespace {

JsonObjectPtr parse(const std::string& text) {
  return JsonObject::parseText(text).valueOr(nullptr);
}

std::string expectedMessage(const char* prefix, json_tokener_error code) {
  return std::string(prefix) + json_tokener_error_desc(code);
}

class TempDir : public ::testing::Test {
protected:
  std::string dir_;
  void SetUp() override {
    std::string pattern = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/qz7json.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string writeText(const char* name, const std::string& text) const {
    std::ofstream out(path(name), std::ios::binary);
    out << text;
    return path(name);
  }
  std::string readText(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// parseText

struct ParseCase {
  const char* text;
  bool comments;
  const char* expected; // jsonText of the result; null when parsing must fail
  size_t consumed;
};

TEST(JsonParseText, ResultsAndConsumedLength) {
  const ParseCase cases[] = {
      {"{\"a\":1}xyz", false, "{\"a\":1}", 7}, // the rest is ignored
      {"[1] [2]", false, "[1]", 4},            // json-c takes the white space after a value along
      {"42", false, "42", 2},                  // only the final NUL completes a bare number
      {"-1.5", false, "-1.5", 4},
      {"  \"x\"", false, "\"x\"", 5},
      {"true", false, "true", 4},
      {"null", false, "null", 4}, // JSON null is a value, not a failure
      {"", false, nullptr, 0},
      {"   ", false, nullptr, 3},
      {"{\"a\":", false, nullptr, 5},
      {"[1,x]", false, nullptr, 3},
      // comments
      {"{/* note */\"a\":1}", true, "{\"a\":1}", 17},
      {"{\"s\":\"x/*c*/z\"}", true, "{\"s\":\"xz\"}", 15},           // also inside strings
      {"{\"s\":\"x/*c*/z\"}", false, "{\"s\":\"x\\/*c*\\/z\"}", 15}, // untouched without the flag
      {"4/* joins */2", true, "42", 13},                             // dropped before tokenising
      {"/**/42/**/", true, "42", 10},                                // empty pieces around
      {"/*/ 1 */ 2", true, "2", 10},                                 // "/*/" does not close
      {"/* a **/ 3", true, "3", 10},
      {"\"a*/b\"", true, "\"a*\\/b\"", 6}, // a closer alone is text
      {"{\"a\":1}/* never closed", true, "{\"a\":1}", 7},
      {"[1, /* never closed ]", true, nullptr, 21},
      // A final '/' reaches the tokener together with the text before it, as without comments
      // (json-c takes it for the start of a comment of its own, which the end cuts short); fed
      // on its own later, the value before it would already count as complete.
      {"[1]/", false, nullptr, 4},
      {"[1]/", true, nullptr, 4},
      {"4 /", false, nullptr, 3},
      {"4 /", true, nullptr, 3},
      {"true\n/", true, nullptr, 6},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    size_t consumed = 9999;
    Result<JsonObjectPtr> parsed = JsonObject::parseText(c.text, -1, c.comments, &consumed);
    if (c.expected) {
      ASSERT_TRUE(parsed) << Error::textOf(parsed.error());
      EXPECT_STREQ(parsed.value()->jsonText(), c.expected);
      EXPECT_FALSE(parsed.error());
    } else {
      ASSERT_FALSE(parsed);
      ASSERT_TRUE(parsed.error());
      EXPECT_TRUE(parsed.error()->hasDomain("JsonObject"));
    }
    EXPECT_EQ(consumed, c.consumed);
  }
}

TEST(JsonParseText, ParsedNullIsAHandleHoldingNull) {
  JsonObjectPtr value = parse("null");
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->isKind(json_type_null));
}

TEST(JsonParseText, ExplicitLengthAndEmbeddedNul) {
  // The length cuts the text: "[1,2]" seen as "[1" is incomplete.
  EXPECT_FALSE(JsonObject::parseText("[1,2]", 2));
  EXPECT_STREQ(JsonObject::parseText("123456", 3).value()->jsonText(), "123");
  // With comments, a NUL ends the input; what follows is not read.
  const char text[] = "[1/*x*/]\0garbage";
  JsonObjectPtr value = JsonObject::parseText(text, sizeof text - 1, true).valueOr(nullptr);
  ASSERT_TRUE(value);
  EXPECT_STREQ(value->jsonText(), "[1]");
}

TEST(JsonParseText, ConsumedCountsOnFailureToo) {
  size_t consumed = 0;
  EXPECT_FALSE(JsonObject::parseText("{\"a\":", -1, false, &consumed));
  EXPECT_EQ(consumed, 5u);
}

struct PositionCase {
  const char* text;
  size_t length; // 0: up to the NUL
  bool comments;
  json_tokener_error code;
  const char* prefix;
};

TEST(JsonParseText, ErrorPositions) {
  const PositionCase cases[] = {
      // Premature end: the place is the end of the text, one past its last character.
      {"{\"a\":", 0, false, json_tokener_error_parse_eof, "in line 1 at char 6: "},
      {"", 0, false, json_tokener_error_parse_eof, "in line 1 at char 1: "},
      {"[1,\n", 0, false, json_tokener_error_parse_eof, "in line 2 at char 1: "},
      // A bad character: its own place, counted from 1.
      {"[1,x]", 0, false, json_tokener_error_parse_unexpected, "in line 1 at char 4: "},
      {"x", 0, false, json_tokener_error_parse_unexpected, "in line 1 at char 1: "},
      {"{\n\"a\":\n  x}", 0, false, json_tokener_error_parse_unexpected, "in line 3 at char 3: "},
      {"[1,\n\n2,\n   tx]", 0, false, json_tokener_error_parse_boolean, "in line 4 at char 5: "},
      // Comments count: their newlines and characters are part of the input text.
      {"/* one\ntwo */ [1,\n  x]", 0, true, json_tokener_error_parse_unexpected, "in line 3 at char 3: "},
      {"[/*abc*/x]", 0, true, json_tokener_error_parse_unexpected, "in line 1 at char 9: "},
      {"[1, /* never\nclosed", 0, true, json_tokener_error_parse_eof, "in line 2 at char 7: "},
      // A NUL ends the filtered input there.
      {"[1,\0 2]", 7, true, json_tokener_error_parse_eof, "in line 1 at char 4: "},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.text);
    ssize_t length = c.length ? static_cast<ssize_t>(c.length) : -1;
    Result<JsonObjectPtr> parsed = JsonObject::parseText(c.text, length, c.comments);
    ASSERT_FALSE(parsed);
    const ErrorPtr& error = parsed.error();
    EXPECT_TRUE(error->matches("JsonObject", c.code));
    EXPECT_EQ(error->message(), expectedMessage(c.prefix, c.code));
  }
}

TEST(JsonParseText, ErrorDescription) {
  ErrorPtr error = JsonObject::parseText("[1,x]").error();
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->descriptionText(), "in line 1 at char 4: unexpected character (JsonObject:4)");
}

TEST(JsonParseText, DeepNestingFailsCleanly) {
  std::string deep(10000, '[');
  Result<JsonObjectPtr> parsed = JsonObject::parseText(deep);
  EXPECT_FALSE(parsed);
  const ErrorPtr& error = parsed.error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), json_tokener_error_depth);
}

// ---------------------------------------------------------------------------------------------
// parseFile

using JsonParseFile = TempDir;

TEST_F(JsonParseFile, MissingFile) {
  std::string missing = path("missing.json");
  Result<JsonObjectPtr> parsed = JsonObject::parseFile(missing);
  EXPECT_FALSE(parsed);
  const ErrorPtr& error = parsed.error();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->matches("System", ENOENT));
  std::string expected = "JSON reader cannot open file '" + missing + "': No such file or directory";
  EXPECT_EQ(error->message(), expected);
  EXPECT_EQ(std::string(error->descriptionText()).rfind(expected, 0), 0u);
}

TEST_F(JsonParseFile, SmallFiles) {
  EXPECT_STREQ(JsonObject::parseFile(writeText("n", "42")).value()->jsonText(), "42");
  EXPECT_STREQ(JsonObject::parseFile(writeText("t", "{\"a\":1} trailing junk")).value()->jsonText(), "{\"a\":1}");
  EXPECT_STREQ(JsonObject::parseFile(writeText("c", "{/*x*/\"a\":1}"), true).value()->jsonText(), "{\"a\":1}");
  EXPECT_FALSE(JsonObject::parseFile(writeText("e", "")));
}

TEST_F(JsonParseFile, EndOfFileBeforeValueHasNoPosition) {
  ErrorPtr error = JsonObject::parseFile(writeText("inc", "{\"a\":\n[1,")).error();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->matches("JsonObject", json_tokener_error_parse_eof));
  EXPECT_STREQ(error->message(), json_tokener_error_desc(json_tokener_error_parse_eof));
  // An unterminated comment swallows the rest, which then ends early as well.
  error = JsonObject::parseFile(writeText("unt", "[1, /* open"), true).error();
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->message(), json_tokener_error_desc(json_tokener_error_parse_eof));
}

// Files beyond 2 GiB and 4 GiB (sparse here) open and parse like small ones: file sizes and
// offsets are 64-bit on the 32-bit target too.
TEST_F(JsonParseFile, FilesLargerThan31And32BitSizes) {
  for (int64_t size : {(INT64_C(1) << 31) + 8, (INT64_C(1) << 32) + 8}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(static_cast<int64_t>(static_cast<off_t>(size)), size) << "off_t has " << sizeof(off_t) << " bytes";
    std::string file = writeText("big", "{\"a\":1}");
    ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(size)), 0) << strerror(errno);
    Result<JsonObjectPtr> value = JsonObject::parseFile(file);
    ASSERT_TRUE(value) << Error::textOf(value.error());
    EXPECT_STREQ(value.value()->jsonText(), "{\"a\":1}");
    unlink(file.c_str());
  }
}

namespace {

// A text whose byte 20000 (the first of the second read block) is at `split` within `middle`.
std::string aroundBlockBoundary(const std::string& head, const std::string& middle, size_t split,
                                const std::string& tail) {
  size_t pad = 20000 - split - head.size();
  return head + std::string(pad, ' ') + middle + tail;
}

} // namespace

TEST_F(JsonParseFile, CommentsAcrossTheBlockBoundary) {
  struct Case {
    const char* what;
    std::string middle;
    size_t split;
    const char* expected;
  } cases[] = {
      {"comment body spans", "1/* a comment */2", 8, "[12,\"s\"]"},
      {"opener split", "1/* a comment */2", 2, "[12,\"s\"]"},
      {"closer split", "1/* a comment */2", 15, "[12,\"s\"]"},
      {"slash alone at the end", "1 /2", 3, nullptr}, // '/' not followed by '*' is passed on
      {"star alone in comment", "1/* ** / */2", 6, "[12,\"s\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = aroundBlockBoundary("[", c.middle, c.split, ",\"s\"]");
    ASSERT_EQ(text.substr(20000 - c.split, c.middle.size()), c.middle);
    JsonObjectPtr value = JsonObject::parseFile(writeText("big.json", text), true).valueOr(nullptr);
    if (c.expected) {
      ASSERT_TRUE(value);
      EXPECT_STREQ(value->jsonText(), c.expected);
    } else {
      EXPECT_FALSE(value);
    }
  }
}

TEST_F(JsonParseFile, SlashEndingABlockAfterACompleteValue) {
  // The first block ends in "4 /": the tokener must see the '/' in the same call as the value
  // before it, or it takes the value as complete at the end of that call.
  std::string text = std::string(20000 - 3, ' ') + "4 /x";
  std::string file = writeText("slash.json", text);
  for (bool comments : {false, true}) {
    SCOPED_TRACE(comments);
    ErrorPtr error = JsonObject::parseFile(file, comments).error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), json_tokener_error_parse_comment);
  }
  // A comment opened by that '/' still goes.
  text = std::string(20000 - 3, ' ') + "4 /* c */";
  JsonObjectPtr value = JsonObject::parseFile(writeText("opened.json", text), true).valueOr(nullptr);
  ASSERT_TRUE(value);
  EXPECT_STREQ(value->jsonText(), "4");
}

TEST_F(JsonParseFile, CommentInsideStringAcrossBlocksAndSlashKeptInString) {
  // Inside a string, "/*...*/" goes; a lone '/' at the end of a block stays.
  std::string text = aroundBlockBoundary("[\"", "ab/*cd*/ef", 5, "\",\"x/y\"]");
  std::string slashText = aroundBlockBoundary("[\"", "x/y", 2, "\"]");
  JsonObjectPtr value = JsonObject::parseFile(writeText("s1", text), true).valueOr(nullptr);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->item(0)->asString(), std::string(20000 - 2 - 5, ' ') + "abef");
  EXPECT_EQ(value->item(1)->asString(), "x/y");
  value = JsonObject::parseFile(writeText("s2", slashText), true).valueOr(nullptr);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->item(0)->asString(), std::string(20000 - 2 - 2, ' ') + "x/y");
}

TEST_F(JsonParseFile, PositionsCountOverAllBlocksAndComments) {
  // Three lines in the first block (one inside a comment), the bad character in the second.
  std::string head = "[1,\n2, /* c\n*/ 3,\n";
  std::string text = head + std::string(20000 - head.size() - 2, ' ') + "4, x]";
  ErrorPtr error = JsonObject::parseFile(writeText("pos.json", text), true).error();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->matches("JsonObject", json_tokener_error_parse_unexpected));
  // Line 4 holds the padding, "4," and a space before the 'x'.
  size_t column = (20000 - head.size() - 2) + 4;
  EXPECT_EQ(error->message(), expectedMessage(("in line 4 at char " + std::to_string(column) + ": ").c_str(),
                                              json_tokener_error_parse_unexpected));
}

TEST_F(JsonParseFile, StopsAtFirstValueEvenWithLaterGarbage) {
  std::string text = "{\"a\":1}" + std::string(50000, '#');
  Result<JsonObjectPtr> value = JsonObject::parseFile(writeText("g", text));
  ASSERT_TRUE(value);
  EXPECT_STREQ(value.value()->jsonText(), "{\"a\":1}");
  EXPECT_FALSE(value.error());
}

// ---------------------------------------------------------------------------------------------
// Lenient readers

TEST(JsonReaders, Integers) {
  struct Case {
    const char* json;
    int32_t as32;
    int64_t as64;
  } cases[] = {
      {"\"0x1F\"", 31, 31},
      {"\"17\"", 17, 17},
      {"true", 1, 1},
      {"false", 0, 0},
      {"2147483647", INT32_MAX, INT32_MAX},
      // json-c saturates to 32 bits; the 64-bit reader keeps fwkey, serial and MAC values.
      {"2147483648", INT32_MAX, 2147483648LL},
      {"-2147483649", INT32_MIN, -2147483649LL},
      {"4294967296", INT32_MAX, 4294967296LL},
      {"\"4294967296\"", INT32_MAX, 4294967296LL},
      {"\"0x7FFFFFFF\"", INT32_MAX, INT32_MAX},
      // "0x" strings: strtol saturates at 32 bits as it does on the target.
      {"\"0x80000000\"", INT32_MAX, 2147483648LL},
      {"\"0xFFFFFFFF\"", INT32_MAX, 4294967295LL},
      {"\"0x100000000\"", INT32_MAX, 4294967296LL},
      {"\"0x00409d123456\"", INT32_MAX, 0x00409d123456LL},
      {"\"0xFFFFFFFFFFFFFFFF\"", INT32_MAX, INT64_MAX},
      {"9223372036854775808", INT32_MAX, INT64_MAX},
      // Only a lower-case "0x" is hexadecimal; other strings are decimal to json-c.
      {"\"0X1F\"", 0, 0},
      {"\"010\"", 10, 10},
      {"\"0x\"", 0, 0},
      {"\"17abc\"", 17, 17},
      {"\"abc\"", 0, 0},
      {"\"-0x10\"", 0, 0},
      {"-3.9", -3, -3},
      {"1e10", INT32_MAX, 10000000000LL},
      // The parser takes these words too; NaN has no number to truncate to (the target's
      // conversion would give 0, the host's the lowest value), so it reads as 0 everywhere.
      {"NaN", 0, 0},
      {"Infinity", INT32_MAX, INT64_MAX},
      {"-Infinity", INT32_MIN, INT64_MIN},
      {"1e300", INT32_MAX, INT64_MAX},
      {"{}", 0, 0},
      {"null", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    JsonObjectPtr value = parse(c.json);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->asInt32(), c.as32);
    EXPECT_EQ(value->asInt64(), c.as64);
  }
}

TEST(JsonReaders, Booleans) {
  struct Case {
    const char* json;
    bool expected;
  } cases[] = {
      {"{}", true},    {"[]", true},     {"{\"a\":false}", true}, {"\"\"", false}, {"\"false\"", true},
      {"\"0\"", true}, {"0", false},     {"0.0", false},          {"-2", true},    {"0.1", true},
      {"true", true},  {"false", false}, {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(parse(c.json)->asBool(), c.expected);
  }
}

TEST(JsonReaders, Strings) {
  struct Case {
    const char* json;
    const char* cString;
  } cases[] = {
      {"\"a/b\"", "a/b"},
      {"5", "5"},
      {"1.5", "1.5"},
      {"true", "true"},
      // json-c's string form of containers is its spaced default, not the flags-0 text.
      {"{\"a\":1}", "{ \"a\": 1 }"},
      {"[1,2]", "[ 1, 2 ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    JsonObjectPtr value = parse(c.json);
    EXPECT_STREQ(value->asCString(), c.cString);
    EXPECT_EQ(value->asString(), c.cString);
  }
  JsonObjectPtr null = JsonObject::makeNull();
  EXPECT_EQ(null->asCString(), nullptr);
  EXPECT_EQ(null->asString(), "");
  EXPECT_EQ(JsonObject::makeString("MiXeD 1")->asLowercaseString(), "mixed 1");
  EXPECT_EQ(parse("\"aB\"")->stringSize(), 2u);
  EXPECT_EQ(parse("12345")->stringSize(), 0u);
  EXPECT_DOUBLE_EQ(parse("\"2.5\"")->asDouble(), 2.5);
  EXPECT_DOUBLE_EQ(parse("7")->asDouble(), 7.0);
}

// ---------------------------------------------------------------------------------------------
// Creation and serialisation

TEST(JsonCreate, StringForms) {
  EXPECT_FALSE(JsonObject::makeString(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(JsonObject::makeString(nullptr, 3));
  EXPECT_FALSE(JsonObject::makeString(std::string(), true));
  ASSERT_TRUE(JsonObject::makeString(std::string(), false));
  EXPECT_STREQ(JsonObject::makeString(std::string(), false)->jsonText(), "\"\"");
  JsonObjectPtr withNul = JsonObject::makeString("a\0bc", 3);
  EXPECT_EQ(withNul->stringSize(), 3u);
  EXPECT_STREQ(withNul->jsonText(), "\"a\\u0000b\"");
  EXPECT_EQ(withNul->asString(), std::string("a\0b", 3));
  std::string binary("x\0y", 3);
  EXPECT_EQ(JsonObject::makeString(binary)->stringSize(), 3u);
}

TEST(JsonCreate, ScalarsAndKinds) {
  struct Case {
    JsonObjectPtr value;
    json_type kind;
    const char* text;
  } cases[] = {
      {JsonObject::makeObject(), json_type_object, "{}"},
      {JsonObject::makeArray(), json_type_array, "[]"},
      {JsonObject::makeNull(), json_type_null, "null"},
      {JsonObject::makeBool(true), json_type_boolean, "true"},
      {JsonObject::makeInt32(-7), json_type_int, "-7"},
      {JsonObject::makeInt64(0x00409d123456LL), json_type_int, "277513122902"},
      {JsonObject::makeDouble(1.0), json_type_double, "1.0"},
      {JsonObject::makeString("a/b"), json_type_string, "\"a\\/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(c.value);
    EXPECT_EQ(c.value->kind(), c.kind);
    EXPECT_TRUE(c.value->isKind(c.kind));
    EXPECT_STREQ(c.value->jsonText(0), c.text);
  }
}

// 64-bit values (fwkey, serial, MAC) keep all their bits through a value, its text and a
// parse of that text, on both sides of the 2^31 and 2^32 boundaries; the 32-bit reader
// saturates instead of wrapping.
TEST(JsonCreate, Int64KeepsAllBitsAcrossThe32BitBoundaries) {
  struct Case {
    int64_t value;
    const char* text;
    int32_t as32;
  } cases[] = {
      {INT64_C(2147483647), "2147483647", INT32_MAX},
      {INT64_C(2147483648), "2147483648", INT32_MAX},
      {INT64_C(4294967295), "4294967295", INT32_MAX},
      {INT64_C(4294967296), "4294967296", INT32_MAX},
      {INT64_C(4294967297), "4294967297", INT32_MAX},
      {-INT64_C(2147483649), "-2147483649", INT32_MIN},
      {-INT64_C(4294967296), "-4294967296", INT32_MIN},
      {INT64_C(0x00409dffffff), "277528707071", INT32_MAX},    // a MAC above 2^32
      {INT64_C(0xffffffffffff), "281474976710655", INT32_MAX}, // the largest MAC, 2^48 - 1
      {INT64_C(1) << 48, "281474976710656", INT32_MAX},
      {INT64_MAX, "9223372036854775807", INT32_MAX},
      {INT64_MIN, "-9223372036854775808", INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JsonObjectPtr made = JsonObject::makeInt64(c.value);
    EXPECT_EQ(made->asInt64(), c.value);
    EXPECT_EQ(made->asInt32(), c.as32);
    EXPECT_STREQ(made->jsonText(0), c.text);
    JsonObjectPtr object = JsonObject::makeObject();
    object->setMember("v", made);
    JsonObjectPtr reparsed = parse(object->jsonText(0));
    ASSERT_TRUE(reparsed);
    JsonObjectPtr member = reparsed->member("v");
    ASSERT_TRUE(member);
    EXPECT_EQ(member->kind(), json_type_int);
    EXPECT_EQ(member->asInt64(), c.value);
    EXPECT_EQ(JsonObject::makeString(c.text)->asInt64(), c.value);
  }
}

TEST(JsonSerialise, PlainFormEscapesSlashAndNoneForEmpty) {
  JsonObjectPtr object = JsonObject::makeObject();
  object->setMember("url", JsonObject::makeString("a/b"));
  EXPECT_STREQ(object->jsonText(0), "{\"url\":\"a\\/b\"}");
  EXPECT_EQ(object->jsonString(0), "{\"url\":\"a\\/b\"}");
  EXPECT_EQ(JsonObject::textOf(object), "{\"url\":\"a\\/b\"}");
  EXPECT_EQ(JsonObject::textOf(JsonObjectPtr()), "<none>");
  EXPECT_EQ(JsonObject::textOf(JsonObject::makeNull()), "null");
}

TEST(JsonErrorClass, DomainCodeAndMessage) {
  JsonError error(json_tokener_error_parse_eof);
  EXPECT_STREQ(error.domain(), "JsonObject");
  EXPECT_EQ(error.code(), 3);
  EXPECT_STREQ(error.message(), json_tokener_error_desc(json_tokener_error_parse_eof));
}

// ---------------------------------------------------------------------------------------------
// Objects

TEST(JsonMembers, NullAndMissingMembers) {
  JsonObjectPtr object = parse("{\"n\":null,\"v\":5}");
  JsonObjectPtr value = JsonObject::makeInt32(99);
  // JSON null
  EXPECT_FALSE(object->member("n"));
  EXPECT_FALSE(object->member("n", value, true));
  value = JsonObject::makeInt32(99);
  EXPECT_TRUE(object->member("n", value, false));
  EXPECT_FALSE(value);
  EXPECT_EQ(object->memberCString("n"), nullptr);
  // missing
  value = JsonObject::makeInt32(99);
  EXPECT_FALSE(object->member("x"));
  EXPECT_FALSE(object->member("x", value, false));
  EXPECT_FALSE(value);
  EXPECT_EQ(object->memberCString("x"), nullptr);
  // present
  EXPECT_TRUE(object->member("v", value, true));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->asInt32(), 5);
  EXPECT_STREQ(object->memberCString("v"), "5");
  EXPECT_EQ(object->member(std::string("v"))->asInt32(), 5);
}

TEST(JsonMembers, SetReplaceRemoveKeepOrder) {
  JsonObjectPtr object = JsonObject::makeObject();
  object->setMember("a", JsonObject::makeInt32(1));
  object->setMember("empty", JsonObjectPtr());
  object->setMember("null", JsonObject::makeNull());
  object->setMember("b", JsonObject::makeInt32(2));
  EXPECT_STREQ(object->jsonText(), "{\"a\":1,\"empty\":null,\"null\":null,\"b\":2}");
  object->setMember("a", JsonObject::makeString("x"));
  EXPECT_STREQ(object->jsonText(), "{\"a\":\"x\",\"empty\":null,\"null\":null,\"b\":2}");
  object->removeMember("empty");
  object->removeMember(std::string("null"));
  object->removeMember("not there");
  EXPECT_STREQ(object->jsonText(), "{\"a\":\"x\",\"b\":2}");
  EXPECT_EQ(object->memberCount(), 2u);
}

TEST(JsonMembers, ReplacingAMemberByItself) {
  JsonObjectPtr object = JsonObject::makeObject();
  object->setMember("a", JsonObject::makeString("keep"));
  JsonObjectPtr a = object->member("a");
  object->setMember("a", a);
  a.reset();
  EXPECT_STREQ(object->jsonText(), "{\"a\":\"keep\"}");
}

TEST(JsonMembers, NonObjectsFindNothing) {
  for (const char* json : {"[1]", "\"s\"", "3", "null"}) {
    SCOPED_TRACE(json);
    JsonObjectPtr value = parse(json);
    std::string before = value->jsonText();
    value->setMember("a", JsonObject::makeInt32(1));
    value->removeMember("a");
    EXPECT_EQ(value->jsonText(), before);
    EXPECT_EQ(value->memberCount(), 0u);
    EXPECT_FALSE(value->member("a"));
    EXPECT_EQ(value->memberCString("a"), nullptr);
    EXPECT_FALSE(value->restartMemberIteration());
    EXPECT_FALSE(value->nextMember());
    EXPECT_FALSE(value->memberAt(0));
  }
}

TEST(JsonMembers, IterationAndMemberAt) {
  JsonObjectPtr object = parse("{\"z\":1,\"a\":null,\"m\":\"x\"}");
  std::string name;
  JsonObjectPtr value;
  EXPECT_FALSE(object->nextMember(&name, &value)); // not started
  ASSERT_TRUE(object->restartMemberIteration());
  ASSERT_TRUE(object->nextMember(&name, &value));
  EXPECT_EQ(name, "z");
  EXPECT_EQ(value->asInt32(), 1);
  // memberAt leaves the cursor alone
  ASSERT_TRUE(object->memberAt(2, &name, &value));
  EXPECT_EQ(name, "m");
  EXPECT_EQ(value->asString(), "x");
  EXPECT_FALSE(object->memberAt(3, &name, &value));
  value = JsonObject::makeInt32(9);
  ASSERT_TRUE(object->nextMember(&name, &value));
  EXPECT_EQ(name, "a");
  EXPECT_FALSE(value); // JSON null as an empty handle
  EXPECT_TRUE(object->nextMember(nullptr, nullptr));
  EXPECT_FALSE(object->nextMember(&name));
  // Restart begins again.
  ASSERT_TRUE(object->restartMemberIteration());
  ASSERT_TRUE(object->nextMember(&name));
  EXPECT_EQ(name, "z");
  // An empty object iterates nothing.
  JsonObjectPtr empty = JsonObject::makeObject();
  EXPECT_TRUE(empty->restartMemberIteration());
  EXPECT_FALSE(empty->nextMember(&name));
}

// ---------------------------------------------------------------------------------------------
// Sharing

TEST(JsonSharing, OneHandleInTwoArraysChangesBoth) {
  JsonObjectPtr shared = JsonObject::makeObject();
  JsonObjectPtr first = JsonObject::makeArray();
  JsonObjectPtr second = JsonObject::makeArray();
  first->appendItem(shared);
  second->appendItem(shared);
  shared->setMember("k", JsonObject::makeInt32(1));
  EXPECT_STREQ(first->jsonText(), "[{\"k\":1}]");
  EXPECT_STREQ(second->jsonText(), "[{\"k\":1}]");
  // Dropping one container leaves the value alive in the other.
  first.reset();
  shared.reset();
  EXPECT_STREQ(second->jsonText(), "[{\"k\":1}]");
}

TEST(JsonSharing, ReadHandlesOutliveAndShareTheirContainer) {
  JsonObjectPtr container = parse("{\"inner\":{\"a\":1},\"list\":[[2]]}");
  JsonObjectPtr inner = container->member("inner");
  JsonObjectPtr nested = container->member("list")->item(0);
  inner->setMember("b", JsonObject::makeInt32(2));
  EXPECT_STREQ(container->jsonText(), "{\"inner\":{\"a\":1,\"b\":2},\"list\":[[2]]}");
  container->removeMember("inner");
  container.reset();
  EXPECT_STREQ(inner->jsonText(), "{\"a\":1,\"b\":2}");
  EXPECT_STREQ(nested->jsonText(), "[2]");
}

// ---------------------------------------------------------------------------------------------
// Arrays

TEST(JsonArrays, SetItemGrowsWithNullGaps) {
  JsonObjectPtr array = JsonObject::makeArray();
  array->setItem(2, JsonObject::makeInt32(7));
  EXPECT_STREQ(array->jsonText(), "[null,null,7]");
  EXPECT_EQ(array->arraySize(), 3u);
  array->setItem(0, JsonObject::makeString("a"));
  EXPECT_STREQ(array->jsonText(), "[\"a\",null,7]");
  EXPECT_FALSE(array->item(1)); // JSON null
  EXPECT_FALSE(array->item(3)); // out of range
  EXPECT_EQ(array->item(2)->asInt32(), 7);
  array->appendItem(JsonObject::makeBool(false));
  array->appendItem(JsonObjectPtr());
  EXPECT_STREQ(array->jsonText(), "[\"a\",null,7,false,null]");
}

TEST(JsonArrays, RemoveItems) {
  struct Case {
    size_t index, count;
    const char* expected;
  } cases[] = {
      {1, 2, "[0,3,5]"},      {0, 0, "[0,1,2,3,5]"}, // nulls go even when nothing is in the range
      {4, 100, "[0,1,2,3]"},                         // the null at 4 is in the range anyway
      {10, 1, "[0,1,2,3,5]"}, {0, SIZE_MAX, "[]"},   {2, SIZE_MAX, "[0,1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    JsonObjectPtr array = parse("[0,1,2,3,null,5,null]");
    array->removeItems(c.index, c.count);
    EXPECT_STREQ(array->jsonText(), c.expected);
  }
}

TEST(JsonArrays, RemoveItemsReplacesOnlyThisValue) {
  // The rebuilt array is new: a container that held the old one still shows it.
  JsonObjectPtr holder = parse("{\"list\":[1,2,3]}");
  JsonObjectPtr list = holder->member("list");
  list->removeItems(0, 1);
  EXPECT_STREQ(list->jsonText(), "[2,3]");
  EXPECT_STREQ(holder->jsonText(), "{\"list\":[1,2,3]}");
}

TEST(JsonArrays, NonArraysIgnoreArrayOperations) {
  for (const char* json : {"{\"a\":1}", "\"s\"", "null"}) {
    SCOPED_TRACE(json);
    JsonObjectPtr value = parse(json);
    std::string before = value->jsonText();
    value->appendItem(JsonObject::makeInt32(1));
    value->setItem(0, JsonObject::makeInt32(1));
    value->removeItems(0, 1);
    EXPECT_EQ(value->jsonText(), before);
    EXPECT_EQ(value->arraySize(), 0u);
    EXPECT_FALSE(value->item(0));
  }
}

// ---------------------------------------------------------------------------------------------
// writeToFile

using JsonWriteFile = TempDir;

TEST_F(JsonWriteFile, ModeAndExactContent) {
  mode_t old = umask(0); // a 0666 open would show as such now
  JsonObjectPtr object = parse("{\"a\":\"x/y\",\"n\":[1,2]}");
  std::string file = path("out.json");
  ErrorPtr error = object->writeToFile(file);
  umask(old);
  EXPECT_FALSE(error) << Error::textOf(error);
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(readText(file), "{\"a\":\"x\\/y\",\"n\":[1,2]}");
}

TEST_F(JsonWriteFile, TruncatesLongerContent) {
  std::string file = writeText("old.json", std::string(100, 'x'));
  EXPECT_FALSE(JsonObject::makeInt32(1)->writeToFile(file));
  EXPECT_EQ(readText(file), "1");
}

TEST_F(JsonWriteFile, OpenFailure) {
  ErrorPtr error = JsonObject::makeObject()->writeToFile(path("no/such/dir.json"));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->matches("System", ENOENT));
  EXPECT_STREQ(error->message(), "Cannot open file to save JSON: No such file or directory");
}

TEST_F(JsonWriteFile, WriteFailureIsNotSuccess) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full not available";
  ErrorPtr error = JsonObject::makeString("data")->writeToFile("/dev/full");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->matches("System", ENOSPC));
  EXPECT_STREQ(error->message(), "Error writing JSON: No space left on device");
}
