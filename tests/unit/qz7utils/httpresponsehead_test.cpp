// SPDX-License-Identifier: ISC
// The response head as libcurl hands it over line by line, and the bound it sets the body.

#include "httpresponsehead.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace qz7;

namespace {

// Feeds the lines to one head in order. `complete` gets the answer to the last line alone, so it
// is true only if the list ends with the blank line that closes a final head; for an empty list it
// is false.
ResponseHead headOf(const std::vector<std::string>& lines, bool* complete = nullptr) {
  ResponseHead head;
  bool done = false;
  for (const std::string& line : lines)
    done = head.take(line);
  if (complete) *complete = done;
  return head;
}

} // namespace

TEST(ResponseHead, InterimHeadsAreForgottenAndTheFinalOneKeptInOrder) {
  bool complete = false;
  // The 206 head mixes good lines with bad: blanks around a value are cut, while a line without a
  // colon and one without a name are dropped and do not spoil the head.
  ResponseHead head =
      headOf({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 206 Partial\r\n",
              "Content-Range:  bytes 1-2/3 \r\n", "content-range: second\r\n", "no colon\r\n", ": no name\r\n", "\r\n"},
             &complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(head.status(), 206);
  // Names keep the case they came in, and a repeated name stays as a second entry instead of being
  // merged.
  std::vector<std::pair<std::string, std::string>> expected = {{"Content-Range", "bytes 1-2/3"},
                                                               {"content-range", "second"}};
  EXPECT_EQ(head.headers(), expected);
  ASSERT_NE(head.first("CONTENT-RANGE"), nullptr);
  EXPECT_EQ(*head.first("CONTENT-RANGE"), "bytes 1-2/3") << "the first of a name, in any case";
  EXPECT_EQ(head.first("X-Interim"), nullptr);

  // 101 counts as interim just like 100, so the blank line behind it does not complete the head.
  headOf({"HTTP/1.1 101 Switching\r\n", "\r\n"}, &complete);
  EXPECT_FALSE(complete) << "an interim head is not the answer";
  // A status line without a number gives status 0, and the head is still completed by its blank
  // line.
  EXPECT_EQ(headOf({"HTTP/1.1\r\n", "\r\n"}, &complete).status(), 0);
  EXPECT_TRUE(complete);
}

TEST(ResponseHead, TheBodyIsBoundByItsDeclaredLengthWithinTheRequestsLimits) {
  struct Case {
    std::vector<std::string> lengths;
    // For both limits 0 means none. A declared length is held against `maxBody` alone; without one
    // the bound is `maxUndeclared`, or `maxBody` if that is 0. With limits of 100 and 50, an
    // undeclared body gets 50.
    uint64_t maxBody, maxUndeclared;
    BodyBound::Kind kind;
    // For `tooLarge` this is the limit that was passed, not the length declared: 101 against 100
    // gives 100.
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {{}, 0, 0, BodyBound::unbounded, 0, ""},
      {{"12"}, 0, 0, BodyBound::bounded, 12, "its declared length of 12 bytes"},
      {{"0"}, 100, 50, BodyBound::bounded, 0, "its declared length of 0 bytes"},
      {{"12", "12"}, 0, 0, BodyBound::bounded, 12, "its declared length of 12 bytes"},
      {{"12", "13"}, 0, 0, BodyBound::disagrees, 0, ""},
      {{"12", "12 "}, 0, 0, BodyBound::bounded, 12, "its declared length of 12 bytes"}, // blanks are not the value
      {{"101"}, 100, 0, BodyBound::tooLarge, 100, "100 bytes"},
      {{"100"}, 100, 0, BodyBound::bounded, 100, "its declared length of 100 bytes"},
      {{}, 100, 50, BodyBound::bounded, 50, "50 bytes"},
      {{}, 100, 0, BodyBound::bounded, 100, "100 bytes"},
      {{}, 0, 50, BodyBound::bounded, 50, "50 bytes"},
      {{"x"}, 0, 50, BodyBound::bounded, 50, "50 bytes"}, // no number: as if none were declared
      {{"99999999999999999999999"}, 100, 0, BodyBound::bounded, 100, "100 bytes"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"HTTP/1.1 200 OK"};
    for (const std::string& length : c.lengths)
      lines.push_back("Content-Length: " + length);
    // The empty string closes the head. These lines carry no CR LF, unlike those of the test
    // above, and are taken just the same.
    lines.push_back("");
    BodyBound bound = bodyBound(headOf(lines), c.maxBody, c.maxUndeclared);
    // Labels a failure with the first length of its row, or "-" for none; several rows share a
    // label.
    std::string name = c.lengths.empty() ? "-" : c.lengths[0];
    EXPECT_EQ(bound.kind, c.kind) << name;
    EXPECT_EQ(bound.bytes, c.bytes) << name;
    EXPECT_EQ(bound.text, c.text) << name;
  }
}
