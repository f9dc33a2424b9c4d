// SPDX-License-Identifier: ISC
#include "clockcheck.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace qz7;

// Compares the build time with a fixed lower bound and the current clock, then uses it as the
// reference for checkClockAfterBuild. An empty ErrorPtr means the clock is acceptable; a set one
// carries the message.
TEST(ClockCheck, BuildTimeIsTheSourcesTimeInSeconds) {
  // A commit time or SOURCE_DATE_EPOCH: after these sources were started, not in the future.
  EXPECT_GT(buildTime(), 1577836800); // 2020-01-01
  EXPECT_LE(buildTime(), static_cast<int64_t>(time(nullptr)));
}

TEST(ClockCheck, OnlyAClockBeforeTheBuildIsWrong) {
  // A clock exactly at the build time still passes; one second earlier, as in the last check, is
  // refused.
  EXPECT_FALSE(checkClockAfterBuild(buildTime()));
  EXPECT_FALSE(checkClockAfterBuild(buildTime() + 86400 * 365));
  time_t built = static_cast<time_t>(buildTime());
  char builtText[40];
  strftime(builtText, sizeof builtText, "%Y-%m-%d %H:%M:%S UTC", gmtime(&built));
  // 86400 seconds is one day after the epoch, hence 1970-01-02 in the expected text.
  ErrorPtr wrong = checkClockAfterBuild(86400);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(std::string("system clock (1970-01-02 00:00:00 UTC) is before this firmware was built (") + builtText +
                "): server certificates cannot be checked; set the time first, e.g. "
                "date -s \"$(qz7maintd --networktime <server>)\"",
            wrong->message());
  EXPECT_TRUE(checkClockAfterBuild(buildTime() - 1));
}
