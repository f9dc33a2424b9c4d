// SPDX-License-Identifier: ISC
#include "clockcheck.hpp"

#include "strings.hpp"

#include <ctime>

#ifndef QZ7_BUILD_TIME
#error "QZ7_BUILD_TIME (Unix seconds) comes from the build (src/qz7utils/CMakeLists.txt)"
#endif

namespace qz7 {

int64_t buildTime() {
  return static_cast<int64_t>(QZ7_BUILD_TIME);
}

static std::string utcText(int64_t unixTime) {
  time_t t = static_cast<time_t>(unixTime);
  struct tm broken;
  char text[40];
  // A year too large for struct tm makes gmtime_r() fail; the plain seconds are shown then.
  if (!gmtime_r(&t, &broken) || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &broken) == 0)
    return stringFormat("%lld", static_cast<long long>(unixTime));
  return text;
}

ErrorPtr checkClockAfterBuild(int64_t unixNow) {
  if (unixNow >= buildTime()) return ErrorPtr();
  return makeError(
      1, stringFormat("system clock (%s) is before this firmware was built (%s): server certificates cannot be "
                      "checked; set the time first, e.g. date -s \"$(qz7maintd --networktime <server>)\"",
                      utcText(unixNow).c_str(), utcText(buildTime()).c_str()));
}

} // namespace qz7
