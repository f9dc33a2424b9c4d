// SPDX-License-Identifier: ISC
// The resume protocol as one table: the retry's request, its answer's head, and what becomes of
// the bytes in the file (continue, start again, fail).

#include "update/resume.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace qz7;

namespace {

ResumePoint point(uint64_t length, uint64_t from, const std::string& validator = "\"5a-1\"") {
  ResumePoint p;
  p.first.length = length;
  p.first.crc32 = 77;
  p.first.signature = "c2ln";
  p.first.validator = validator;
  p.from = from;
  return p;
}

const HttpHeaderMap rest = {{"Content-Range", "bytes 400-999/1000"},
                            {"Content-Length", "600"},
                            {"X-Content-CRC32", "77"},
                            {"X-Content-Signature", "c2ln"}};

} // namespace

TEST(ResumeRange, AsksForTheRestOfTheSameBody) {
  HttpRange range = resumeRange(point(1000, 400));
  EXPECT_EQ(range.from, 400);
  EXPECT_EQ(range.ifRange, "\"5a-1\"");
  ASSERT_TRUE(range.judge);
  EXPECT_EQ(range.judge(206, rest).kind, RangeVerdict::continues);
  EXPECT_EQ(resumeRange(point(1000, 400, "")).ifRange, "") << "no validator: no If-Range";
}

TEST(ResumeRange, OnlyABodyOfKnownLengthWithBytesMissingIsAskedForAgain) {
  EXPECT_TRUE(resumable(point(1000, 0).first, 400, 1000));
  EXPECT_TRUE(resumable(point(1000, 0).first, 0, 1000));
  EXPECT_FALSE(resumable(point(1000, 0).first, 1000, 1000)) << "nothing missing";
  EXPECT_FALSE(resumable(point(0, 0).first, 400, 1000)) << "no declared length";
  EXPECT_FALSE(resumable(point(1001, 0).first, 400, 1000)) << "beyond the ceiling";
}

TEST(ResumeAnswer, ContinuesOnlyWithTheRestOfTheSameBody) {
  struct Case {
    int status;
    const char* name;  // header changed, or nullptr
    const char* value; // nullptr: header left out
    uint64_t length, from;
    RangeVerdict::Kind kind;
    const char* why;
  } cases[] = {
      {206, nullptr, nullptr, 1000, 400, RangeVerdict::continues, ""},
      {206, "content-range", "bytes 400-999/1000", 1000, 400, RangeVerdict::continues, ""}, // lower case too
      {200, nullptr, nullptr, 1000, 400, RangeVerdict::restarts, ""},
      {200, "X-Content-CRC32", "1", 1000, 400, RangeVerdict::restarts, ""}, // a new body: its own head
      {416, nullptr, nullptr, 1000, 400, RangeVerdict::refused, "status 416"},
      {206, "Content-Range", nullptr, 1000, 400, RangeVerdict::refused,
       "expected bytes 400-999/1000, got no Content-Range"},
      {206, "Content-Range", "bytes 400-998/1000", 1000, 400, RangeVerdict::refused,
       "expected bytes 400-999/1000, got bytes 400-998/1000"},
      {206, "Content-Range", "bytes 400-999/*", 1000, 400, RangeVerdict::refused,
       "expected bytes 400-999/1000, got bytes 400-999/*"},
      {206, "Content-Range", "bytes 0-999/1000", 1000, 400, RangeVerdict::refused,
       "expected bytes 400-999/1000, got bytes 0-999/1000"},
      {206, "Content-Length", "599", 1000, 400, RangeVerdict::refused, "Content-Length is not the rest of the body"},
      {206, "Content-Length", nullptr, 1000, 400, RangeVerdict::refused, "Content-Length is not the rest of the body"},
      {206, "X-Content-CRC32", "78", 1000, 400, RangeVerdict::refused, "X-Content-CRC32 changed"},
      {206, "X-Content-CRC32", nullptr, 1000, 400, RangeVerdict::refused, "X-Content-CRC32 changed"},
      {206, "X-Content-Signature", "c2lo", 1000, 400, RangeVerdict::refused, "X-Content-Signature changed"},
      // Nothing to continue: no declared length, or every byte already there.
      {206, nullptr, nullptr, 0, 0, RangeVerdict::refused, "nothing left to continue"},
      {206, nullptr, nullptr, 1000, 1000, RangeVerdict::refused, "nothing left to continue"},
  };
  for (const Case& c : cases) {
    HttpHeaderMap headers = rest;
    if (c.name && c.value && std::string(c.name) == "content-range") headers.erase("Content-Range");
    if (c.name && c.value)
      headers[c.name] = c.value;
    else if (c.name)
      headers.erase(c.name);
    RangeVerdict v = judgeResumeAnswer(point(c.length, c.from), c.status, headers);
    EXPECT_EQ(v.kind, c.kind) << c.status << " " << (c.name ? c.name : "-");
    EXPECT_EQ(v.why, c.why) << c.status << " " << (c.name ? c.name : "-");
  }
}
