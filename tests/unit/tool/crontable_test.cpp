// SPDX-License-Identifier: ISC
// The root cron table's reading and the automatic check's switch, on a table of the test's own.
#include "device/crontable.hpp"

#include "files.hpp"
#include "tempdir.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sys/stat.h>

using namespace qz7;
using namespace std::string_literals;

static const std::string check = "56 1 * * * qz7maintd --checkforupdate --autocheck\n";

TEST(CronTable, ReadKeepsEveryOtherLineWhole) {
  struct {
    const char* what;
    std::string table;
    bool hasAutoCheck;
    std::string otherLines;
  } cases[] = {
      {"empty", "", false, ""},
      {"the check alone", check, true, ""},
      {"other times and forms of the check",
       "7 4 * * * qz7maintd --checkforupdate --autocheck\n1 2 * * * /usr/bin/qz7maintd --checkforupdate >/dev/null\n",
       true, ""},
      {"empty lines dropped", "\n\n0 3 * * * logrotate\n\n", false, "0 3 * * * logrotate\n"},
      {"last line gets its end", "0 3 * * * logrotate", false, "0 3 * * * logrotate\n"},
      {"a NUL inside a line", "0 3 * * * a\0b\n"s + check + "5 * * * * c\n", true, "0 3 * * * a\0b\n5 * * * * c\n"s},
      {"a NUL line", "\0\n"s + check, true, "\0\n"s},
      {"the check after a NUL", "x\0 qz7maintd --checkforupdate\n"s, true, ""},
      {"carriage returns stay", "0 3 * * * logrotate\r\n", false, "0 3 * * * logrotate\r\n"},
  };
  testfs::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Error::isOK(writeFile(dir / "root", c.table)));
    Result<CronTable> t = readCronTable(dir / "root");
    ASSERT_TRUE(t.ok()) << Error::textOf(t.error());
    EXPECT_EQ(t->hasAutoCheck, c.hasAutoCheck);
    EXPECT_EQ(t->otherLines, c.otherLines);
    EXPECT_EQ(autoCheckEnabled(dir / "root"), c.hasAutoCheck);
  }
}

TEST(CronTable, NoTableIsAnErrorAndNotEnabled) {
  testfs::TempDir dir;
  Result<CronTable> t = readCronTable(dir / "root");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error()->code(), ENOENT) << Error::textOf(t.error());
  EXPECT_FALSE(autoCheckEnabled(dir / "root"));
}

TEST(CronTable, SwitchWritesOnlyAChange) {
  struct {
    const char* what;
    std::optional<std::string> before; // none: no table
    bool enable;
    bool changed;
    std::optional<std::string> after;
  } cases[] = {
      {"enable without a table", std::nullopt, true, true, check},
      {"disable without a table", std::nullopt, false, false, std::nullopt},
      {"enable beside other jobs", "\n0 3 * * * logrotate\n", true, true, "0 3 * * * logrotate\n" + check},
      {"enable when on at another time", "7 4 * * * qz7maintd --checkforupdate --autocheck\n", true, false,
       "7 4 * * * qz7maintd --checkforupdate --autocheck\n"},
      {"disable keeps what follows a NUL", "a\0b\n"s + check + "\n5 * * * * c", false, true, "a\0b\n5 * * * * c\n"s},
      {"disable when off leaves empty lines", "\n0 3 * * * logrotate\n", false, false, "\n0 3 * * * logrotate\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testfs::TempDir dir;
    if (c.before) {
      ASSERT_TRUE(Error::isOK(writeFile(dir / "root", *c.before)));
    }
    Result<bool> changed = switchAutoCheck(dir / "root", c.enable, check);
    ASSERT_TRUE(changed.ok()) << Error::textOf(changed.error());
    EXPECT_EQ(*changed, c.changed);
    std::string text;
    bool exists = Error::isOK(readFile(dir / "root", text));
    EXPECT_EQ(exists, c.after.has_value());
    if (c.after) {
      EXPECT_EQ(text, *c.after);
    }
    struct stat st;
    if (c.changed) {
      ASSERT_EQ(stat((dir / "root").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "root's table";
    }
  }
}

TEST(CronTable, AFailedWriteLeavesTheTableAndSaysWhy) {
  testfs::TempDir dir;
  // a path whose directory is missing: the write cannot even begin
  Result<bool> changed = switchAutoCheck(dir / "crontabs/root", true, check);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error()->code(), ENOENT) << Error::textOf(changed.error());
  EXPECT_FALSE(autoCheckEnabled(dir / "crontabs/root"));
}
