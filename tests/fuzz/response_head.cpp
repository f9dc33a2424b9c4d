// SPDX-License-Identifier: ISC
// The response head from any lines, the body's bound it sets, and the judgement of a retry's
// answer (the 206 acceptance). The first 12 bytes choose the request's limits and the resume
// point; the rest are head lines. Besides not crashing: the head is the last one's, a bound
// never passes the request's limit, and a 206 continues only with exactly the rest of the body.
#include "fuzzing.hpp"
#include "httpresponsehead.hpp"
#include "strings.hpp"
#include "update/resume.hpp"

#include <cstring>

using namespace qz7;

namespace {

uint32_t word(const uint8_t* data) {
  uint32_t v;
  memcpy(&v, data, sizeof v);
  return v;
}

void checkBound(const ResponseHead& head, uint64_t maxBody, uint64_t maxUndeclared) {
  BodyBound bound = bodyBound(head, maxBody, maxUndeclared);
  size_t lengths = 0;
  for (const auto& h : head.headers())
    lengths += equalsIgnoreCase(h.first.c_str(), "Content-Length") ? 1 : 0;
  if (bound.kind == BodyBound::disagrees) FUZZ_CHECK(lengths >= 2, "disagreement of %zu lengths", lengths);
  if (bound.kind == BodyBound::tooLarge)
    FUZZ_CHECK(maxBody != 0 && lengths >= 1 && bound.bytes == maxBody, "too large beyond %llu",
               static_cast<unsigned long long>(maxBody));
  if (bound.kind == BodyBound::bounded && maxBody != 0)
    FUZZ_CHECK(bound.bytes <= maxBody, "bound %llu beyond %llu", static_cast<unsigned long long>(bound.bytes),
               static_cast<unsigned long long>(maxBody));
  if (bound.kind == BodyBound::unbounded) FUZZ_CHECK(maxBody == 0, "no bound though %llu", (unsigned long long)maxBody);
}

void checkResume(const ResponseHead& head, const ResumePoint& point) {
  HttpHeaderMap headers;
  for (const auto& h : head.headers())
    headers[h.first] = h.second;
  RangeVerdict v = judgeResumeAnswer(point, head.status(), headers);
  FUZZ_CHECK((v.kind == RangeVerdict::refused) == !v.why.empty(), "why \"%s\"", v.why.c_str());
  if (v.kind == RangeVerdict::restarts) FUZZ_CHECK(head.status() == 200, "restart on %d", head.status());
  if (v.kind == RangeVerdict::continues) {
    const DeclaredComponent& first = point.first;
    std::string expected = stringFormat("bytes %llu-%llu/%llu", (unsigned long long)point.from,
                                        (unsigned long long)(first.length - 1), (unsigned long long)first.length);
    DeclaredComponent part = DeclaredComponent::fromHeaders(&headers);
    FUZZ_CHECK(head.status() == 206 && *findHeader(headers, "Content-Range") == expected &&
                   part.length == first.length - point.from && part.crc32 == first.crc32 &&
                   part.signature == first.signature,
               "continued with %d", head.status());
  }
  // For the largest component what was expected survives the cut of an error text.
  if (v.why.compare(0, 9, "expected ") == 0 && point.first.length <= 64 * 1024 * 1024) {
    std::string text = "Resume refused: " + v.why;
    FUZZ_CHECK(text.find(", got ") != std::string::npos && text.find(", got ") <= 99, "\"%s\"", text.c_str());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  uint64_t maxBody = word(data) % 5 == 0 ? 0 : word(data) % 100000;
  uint64_t maxUndeclared = word(data + 4) % 3 == 0 ? 0 : word(data + 4) % 100000;
  ResumePoint point;
  point.first.length = word(data + 8) % (64 * 1024 * 1024 + 1);
  point.from = point.first.length / 2;
  point.first.crc32 = 77;
  point.first.signature = "c2ln";
  std::string input(reinterpret_cast<const char*>(data) + 12, size - 12);
  ResponseHead head;
  for (size_t p = 0; p < input.size();) {
    size_t end = input.find('\n', p);
    end = end == std::string::npos ? input.size() : end + 1;
    std::string line = input.substr(p, end - p);
    bool complete = head.take(line);
    if (line.compare(0, 5, "HTTP/") == 0) FUZZ_CHECK(head.headers().empty(), "a new head keeps old headers");
    for (const auto& h : head.headers())
      FUZZ_CHECK(!h.first.empty() && h.first.find(':') == std::string::npos && h.second.find('\n') == std::string::npos,
                 "header \"%s\"", h.first.c_str());
    if (complete) break;
    p = end;
  }
  checkBound(head, maxBody, maxUndeclared);
  checkResume(head, point);
  return 0;
}
