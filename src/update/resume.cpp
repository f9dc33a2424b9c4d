// SPDX-License-Identifier: ISC
#include "update/resume.hpp"

#include "strings.hpp"

namespace qz7 {

// Decides whether a component download that broke off may go on, then builds and judges the
// request for the remainder. A body qualifies by its declared length and the bytes still missing.
// resumeRange turns the stored position and first declaration into a range whose judge is
// judgeResumeAnswer, and the verdict continues the file, restarts it or refuses the answer.
bool resumable(const DeclaredComponent& declared, uint64_t onDisk, uint64_t ceiling) {
  return declared.length != 0 && declared.length <= ceiling && onDisk < declared.length;
}

HttpRange resumeRange(const ResumePoint& point) {
  HttpRange range;
  range.from = static_cast<int64_t>(point.from);
  range.ifRange = point.first.validator; // a changed body comes whole with a 200
  // The lambda keeps its own copy of the point, so the caller's object may be gone when the head
  // arrives.
  range.judge = [point](int status, const HttpHeaderMap& headers) { return judgeResumeAnswer(point, status, headers); };
  return range;
}

RangeVerdict judgeResumeAnswer(const ResumePoint& point, int status, const HttpHeaderMap& headers) {
  if (status == 200) return RangeVerdict{RangeVerdict::restarts, std::string()};
  if (status != 206) return RangeVerdict::refusal(stringFormat("status %d", status));
  const DeclaredComponent& first = point.first;
  uint64_t from = point.from;
  // Keeps both subtractions below from wrapping: length - 1 needs a non-zero length, length - from
  // a position before the end.
  if (first.length == 0 || from >= first.length) return RangeVerdict::refusal("nothing left to continue");
  // With 1000 of 5000 bytes on disk this is "bytes 1000-4999/5000", and Content-Length must then
  // be 4000.
  std::string expected =
      stringFormat("bytes %llu-%llu/%llu", static_cast<unsigned long long>(from),
                   static_cast<unsigned long long>(first.length - 1), static_cast<unsigned long long>(first.length));
  // What was expected first: an error text is cut at 99 characters.
  const std::string* range = findHeader(headers, "Content-Range");
  if (!range) return RangeVerdict::refusal("expected " + expected + ", got no Content-Range");
  if (*range != expected) return RangeVerdict::refusal("expected " + expected + ", got " + *range);
  DeclaredComponent part = DeclaredComponent::fromHeaders(&headers);
  if (!findHeader(headers, "Content-Length") || part.length != first.length - from)
    return RangeVerdict::refusal("Content-Length is not the rest of the body");
  if (part.crc32 != first.crc32) return RangeVerdict::refusal("X-Content-CRC32 changed");
  if (part.signature != first.signature) return RangeVerdict::refusal("X-Content-Signature changed");
  return RangeVerdict{RangeVerdict::continues, std::string()};
}

} // namespace qz7
