// SPDX-License-Identifier: ISC
// A datagram that comes back to the network time query, judged and (as an answer) printed. The
// first input byte chooses the origin the query is taken to have sent: bit 0 set, the
// datagram's own (so that answers come often), else the 8 bytes after it; the rest is the
// datagram. Besides not crashing: only an answer to our request is taken (48 bytes or more,
// server mode, our origin, stratum 1 to 15, a transmit time) and every such datagram is; a
// Kiss-o'-Death's code is what the reference identifier holds in printable ASCII; an answer's
// printed time is its transmit seconds as civil time (in UTC here), computed another way.
#include "fuzzing.hpp"
#include "tasks/networktime.hpp"

#include <cstring>
#include <ctime>

using namespace qz7;

namespace {

uint32_t word(const uint8_t* d, size_t i) {
  return uint32_t(d[4 * i]) << 24 | uint32_t(d[4 * i + 1]) << 16 | uint32_t(d[4 * i + 2]) << 8 | d[4 * i + 3];
}

// Civil date of a day count from 1970-01-01 (proleptic Gregorian), without the C library.
std::string utcText(int64_t t) {
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2);
  char text[96]; // room for any int64 fields, as the compiler counts them
  snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(year),
           static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(secs / 3600),
           static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC0", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  bool ownOrigin = bytes[0] & 1;
  size_t skip = ownOrigin ? 1 : 9;
  if (size < skip) return 0;
  const uint8_t* d = bytes + skip;
  size_t length = size - skip;
  uint8_t origin[8] = {0};
  if (ownOrigin) {
    if (length >= 32) memcpy(origin, d + 24, 8);
  } else {
    memcpy(origin, bytes + 1, 8);
  }

  NtpVerdict judged = judgeNtpReply(d, length, origin);
  NtpReply verdict = judged.reply;
  const std::string& why = judged.why;
  static const uint8_t zero[8] = {0};
  bool ours = length >= 48 && (d[0] & 7) == 4 && memcmp(d + 24, origin, 8) == 0;
  bool answer = ours && d[1] >= 1 && d[1] <= 15 && memcmp(d + 40, zero, 8) != 0;
  FUZZ_CHECK((verdict == NtpReply::answer) == answer, "verdict %d (%s) for %zu bytes, mode %d, stratum %d",
             static_cast<int>(verdict), why.c_str(), length, length ? d[0] & 7 : -1, length > 1 ? d[1] : -1);
  FUZZ_CHECK((verdict == NtpReply::kissOfDeath) == (ours && d[1] == 0), "Kiss-o'-Death verdict %d",
             static_cast<int>(verdict));
  if (verdict == NtpReply::kissOfDeath) {
    std::string code;
    for (size_t i = 12; i < 16; i++)
      if (d[i] >= 0x20 && d[i] < 0x7F) code += static_cast<char>(d[i]);
    FUZZ_CHECK(why == code, "code \"%s\", expected \"%s\"", why.c_str(), code.c_str());
  }
  if (verdict == NtpReply::answer) {
    std::string printed = ntpTimeText(d);
    std::string expected = utcText(static_cast<int64_t>(word(d, 10)) - 2208988800LL);
    FUZZ_CHECK(printed == expected, "printed \"%s\", transmit seconds %u are %s", printed.c_str(), word(d, 10),
               expected.c_str());
  }
  return 0;
}
