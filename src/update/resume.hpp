// SPDX-License-Identifier: ISC
// Resuming a component download that broke off on the wire: which request asks for the rest,
// and what its answer's head means for the bytes already in the file. Everything the protocol
// decides is here; the HTTP client only carries the range and asks about the head.
#pragma once

#include "httpcomm.hpp"
#include "update/declared.hpp"

#include <cstdint>

namespace qz7 {

/// Where a download stands between attempts: the first answer's declaration and how many bytes
/// of its body are in the file.
struct ResumePoint {
  DeclaredComponent first;
  uint64_t from = 0;
};

/// A body cut at `onDisk` bytes may be asked for again: its length was declared, within the
/// ceiling of a component, and bytes of it are missing. A body nobody declared could never be
/// told complete.
bool resumable(const DeclaredComponent& declared, uint64_t onDisk, uint64_t ceiling);

/// The retry's range: the rest from the bytes in the file, tied to the first answer by its
/// validator (If-Range), judged by judgeResumeAnswer.
HttpRange resumeRange(const ResumePoint& point);

/// What the head of a retry's answer (status and headers) means:
/// - 200: the server ignores ranges or has another body now: the body comes whole again;
/// - 206: it continues only with Content-Range "bytes <from>-<last>/<total>" of the first
///   answer's total, a Content-Length of exactly the rest and the first answer's CRC-32 and
///   signature headers; else it is refused with what differs, what was expected first;
/// - any other status is refused.
RangeVerdict judgeResumeAnswer(const ResumePoint& point, int status, const HttpHeaderMap& headers);

} // namespace qz7
