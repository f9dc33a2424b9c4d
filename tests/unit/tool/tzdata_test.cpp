// SPDX-License-Identifier: ISC
// Checks of the generated zone table (src/config/tzdata.inc): its shape, that
// every TZ string is a well-formed POSIX rule, and the rows whose values are
// fixed rather than taken from the current time zone database.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

namespace {

struct ZoneRow {
  const char* name;
  const char* tz;
};

const ZoneRow rows[] = {
#include "config/tzdata.inc"
};
constexpr size_t rowCount = sizeof(rows) / sizeof(rows[0]);

const char* lookupTz(const std::string& name) {
  for (const ZoneRow& r : rows)
    if (name == r.name) return r.tz;
  return nullptr;
}

// A POSIX TZ string as far as the checks need it. Accepts the RFC 8536
// extensions that the database uses: quoted names, rule times outside 0..24h.
struct PosixTz {
  std::string stdName, dstName;
  long stdOffset = 0; // seconds west of UTC, as written
  long dstOffset = 0;
  bool hasRules = false;
};

class PosixTzParser {
public:
  explicit PosixTzParser(const char* s) : p_(s) {}

  // Empty string on success, else what was wrong and where.
  std::string parse(PosixTz& out) {
    if (!name(out.stdName)) return fault("standard time name");
    if (!offset(out.stdOffset, 24)) return fault("standard offset");
    if (*p_ == '\0') return {};
    if (!name(out.dstName)) return fault("daylight time name");
    out.dstOffset = out.stdOffset - 3600;
    if (*p_ != ',' && *p_ != '\0' && !offset(out.dstOffset, 24)) return fault("daylight offset");
    if (*p_ == '\0') return {};
    for (int i = 0; i < 2; ++i) {
      if (!skip(',')) return fault("',' before a rule");
      if (!date()) return fault("rule date");
      if (*p_ == '/') {
        ++p_;
        long t;
        if (!offset(t, 167)) return fault("rule time");
      }
    }
    out.hasRules = true;
    if (*p_ != '\0') return fault("end of string");
    return {};
  }

private:
  std::string fault(const char* what) const { return std::string("bad ") + what + " at \"" + p_ + "\""; }

  // Never steps over the terminating NUL: fault() shows the text from p_ on.
  bool skip(char c) {
    if (*p_ != c) return false;
    ++p_;
    return true;
  }

  bool name(std::string& out) {
    const char* start = p_;
    if (*p_ == '<') {
      ++p_;
      while (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '+' || *p_ == '-')
        ++p_;
      if (*p_ != '>') return false;
      out.assign(start + 1, p_);
      ++p_;
    } else {
      while (std::isalpha(static_cast<unsigned char>(*p_)))
        ++p_;
      out.assign(start, p_);
    }
    return out.size() >= 3;
  }

  bool number(long& v, long max) {
    if (!std::isdigit(static_cast<unsigned char>(*p_))) return false;
    v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p_))) {
      v = v * 10 + (*p_++ - '0');
      if (v > max) return false;
    }
    return true;
  }

  bool offset(long& seconds, long maxHours) {
    long sign = 1;
    if (*p_ == '+' || *p_ == '-') sign = (*p_++ == '-') ? -1 : 1;
    long h, m = 0, s = 0;
    if (!number(h, maxHours)) return false;
    if (*p_ == ':') {
      ++p_;
      if (!number(m, 59)) return false;
      if (*p_ == ':') {
        ++p_;
        if (!number(s, 59)) return false;
      }
    }
    seconds = sign * (h * 3600 + m * 60 + s);
    return true;
  }

  bool date() {
    long v;
    if (*p_ == 'J') {
      ++p_;
      return number(v, 365) && v >= 1;
    }
    if (*p_ == 'M') {
      ++p_;
      long w, d;
      if (!number(v, 12) || v < 1 || !skip('.')) return false;
      if (!number(w, 5) || w < 1 || !skip('.')) return false;
      return number(d, 6);
    }
    return number(v, 365);
  }

  const char* p_;
};

TEST(TzData, HasAllZonesOnceInByteOrder) {
  EXPECT_EQ(rowCount, 452u);
  for (size_t i = 1; i < rowCount; ++i)
    EXPECT_LT(std::strcmp(rows[i - 1].name, rows[i].name), 0)
        << "\"" << rows[i - 1].name << "\" before \"" << rows[i].name << "\"";
}

TEST(TzData, NamesAndRulesFitTheCommandLine) {
  // Both texts go between single quotes of a shell command; names are shown
  // with spaces, never with the database's underscores.
  const std::set<std::string> areas = {"Africa",    "America", "Antarctica", "Arctic", "Asia",   "Atlantic",
                                       "Australia", "Etc",     "Europe",     "Indian", "Pacific"};
  for (const ZoneRow& r : rows) {
    const std::string name = r.name, tz = r.tz;
    EXPECT_EQ(name.find('\''), std::string::npos) << name;
    EXPECT_EQ(tz.find('\''), std::string::npos) << name << ": " << tz;
    EXPECT_EQ(name.find('_'), std::string::npos) << name;
    const size_t slash = name.find('/');
    ASSERT_NE(slash, std::string::npos) << name;
    EXPECT_TRUE(areas.count(name.substr(0, slash))) << name;
    EXPECT_FALSE(name.back() == ' ' || name[slash + 1] == ' ' || name.find("  ") != std::string::npos) << name;
    for (char c : name + tz)
      EXPECT_TRUE(c >= ' ' && c < 0x7f) << name;
  }
}

TEST(TzData, EveryRuleIsWellFormedPosixTz) {
  for (const ZoneRow& r : rows) {
    PosixTz tz;
    const std::string err = PosixTzParser(r.tz).parse(tz);
    EXPECT_EQ(err, "") << r.name << ": " << r.tz;
    // The database always spells out when daylight time starts and ends.
    if (err.empty() && !tz.dstName.empty()) {
      EXPECT_TRUE(tz.hasRules) << r.name << ": " << r.tz;
      EXPECT_NE(tz.dstOffset, tz.stdOffset) << r.name << ": " << r.tz;
    }
  }
}

TEST(TzData, EtcZonesCarryTheOffsetOfTheirName) {
  // Etc/GMT+5 is five hours behind UTC: POSIX offsets count westwards too.
  int seen = 0;
  for (const ZoneRow& r : rows) {
    const std::string name = r.name;
    if (name.rfind("Etc/GMT", 0) != 0) continue;
    ++seen;
    long hours = name.size() > 7 ? std::stol(name.substr(7)) : 0;
    PosixTz tz;
    ASSERT_EQ(PosixTzParser(r.tz).parse(tz), "") << name;
    EXPECT_EQ(tz.stdOffset, hours * 3600) << name << ": " << r.tz;
    EXPECT_TRUE(tz.dstName.empty()) << name << ": " << r.tz;
  }
  EXPECT_EQ(seen, 27);
}

TEST(TzData, RowsWithGivenValues) {
  const ZoneRow expected[] = {
      // Representative rows straight from the database.
      {"Africa/Abidjan", "GMT0"},
      {"America/New York", "EST5EDT,M3.2.0,M11.1.0"},
      {"Asia/Kathmandu", "<+0545>-5:45"},
      {"Australia/Lord Howe", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"},
      {"Etc/GMT", "GMT0"},
      {"Etc/GMT+1", "<-01>1"},
      {"Etc/GMT-14", "<+14>-14"},
      {"Europe/London", "GMT0BST,M3.5.0/1,M10.5.0"},
      {"Europe/Zurich", "CET-1CEST,M3.5.0,M10.5.0/3"},
      // Rows that keep values from before later database changes.
      {"Africa/Juba", "EAT-3"},
      {"America/Dawson", "PST8PDT,M3.2.0,M11.1.0"},
      {"America/Whitehorse", "PST8PDT,M3.2.0,M11.1.0"},
      {"Antarctica/Casey", "<+08>-8"},
      {"Antarctica/Macquarie", "<+11>-11"},
      {"Asia/Amman", "EET-2EEST,M3.5.4/24,M10.5.5/1"},
      {"Asia/Gaza", "EET-2EEST,M3.5.5/0,M10.5.6/1"},
      {"Asia/Hebron", "EET-2EEST,M3.5.5/0,M10.5.6/1"},
      {"Europe/Volgograd", "<+04>-4"},
      {"Pacific/Apia", "<+13>-13<+14>,M9.5.0/3,M4.1.0/4"},
  };
  for (const ZoneRow& e : expected) {
    const char* tz = lookupTz(e.name);
    ASSERT_NE(tz, nullptr) << e.name;
    EXPECT_STREQ(tz, e.tz) << e.name;
  }
}

TEST(TzData, RowsChangedAfter2020KeepTheirOlderRule) {
  // The table carries the rules of the 2019/2020 database releases; a
  // regeneration from a newer database must not bring these changes in.
  const ZoneRow expected[] = {
      {"Africa/Cairo", "EET-2"},
      {"America/Asuncion", "<-04>4<-03>,M10.1.0/0,M3.4.0/0"},
      {"America/Bahia Banderas", "CST6CDT,M4.1.0,M10.5.0"},
      {"America/Chihuahua", "MST7MDT,M4.1.0,M10.5.0"},
      {"America/Godthab", "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1"},
      {"America/Mazatlan", "MST7MDT,M4.1.0,M10.5.0"},
      {"America/Merida", "CST6CDT,M4.1.0,M10.5.0"},
      {"America/Mexico City", "CST6CDT,M4.1.0,M10.5.0"},
      {"America/Monterrey", "CST6CDT,M4.1.0,M10.5.0"},
      {"America/Ojinaga", "MST7MDT,M3.2.0,M11.1.0"},
      {"America/Scoresbysund", "<-01>1<+00>,M3.5.0/0,M10.5.0/1"},
      {"Antarctica/Vostok", "<+06>-6"},
      {"Asia/Almaty", "<+06>-6"},
      {"Asia/Damascus", "EET-2EEST,M3.5.5/0,M10.5.5/0"},
      {"Asia/Qostanay", "<+06>-6"},
      {"Asia/Tehran", "<+0330>-3:30<+0430>,J79/24,J263/24"},
      {"Europe/Kirov", "<+03>-3"},
      {"Pacific/Fiji", "<+12>-12<+13>,M11.2.0,M1.2.3/99"},
  };
  for (const ZoneRow& e : expected) {
    const char* tz = lookupTz(e.name);
    ASSERT_NE(tz, nullptr) << e.name;
    EXPECT_STREQ(tz, e.tz) << e.name;
  }
}

TEST(TzData, ParserRejectsDamagedRules) {
  // The well-formedness check above is only worth something if it fails on
  // the kinds of damage a bad generator would cause.
  const char* bad[] = {
      "",                            // empty
      "CET",                         // no offset
      "CET-1CEST,M3.5.0",            // one rule only
      "CET-1CEST,M3",                // rule cut after the month
      "CET-1CEST,M3.5",              // rule cut after the week
      "CET-1CEST,M3.5.0,M10.5.0/3,", // trailing text
      "CET-1CEST,M13.5.0,M10.5.0/3", // month 13
      "CET-1CEST,M3.6.0,M10.5.0/3",  // week 6
      "<+0545-5:45",                 // unclosed quoted name
      "GM0",                         // name too short
      "EST5EDT,M3.2.0,M11.1.0/168",  // rule time beyond 167 hours
      "America/New_York",            // a zone name, not a rule
  };
  for (const char* s : bad) {
    PosixTz tz;
    std::string fault = PosixTzParser(s).parse(tz);
    EXPECT_NE(fault, "") << '"' << s << '"';
    // The place it names lies within the text (a parser that stepped over the end shows
    // whatever follows it in memory).
    size_t at = fault.find(" at \"");
    ASSERT_NE(at, std::string::npos) << fault;
    std::string rest = fault.substr(at + 5);
    ASSERT_FALSE(rest.empty());
    rest.pop_back(); // closing quote
    std::string text = s;
    EXPECT_TRUE(text.size() >= rest.size() && text.compare(text.size() - rest.size(), rest.size(), rest) == 0)
        << '"' << s << "\": " << fault;
  }
  PosixTz tz;
  ASSERT_EQ(PosixTzParser("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0").parse(tz), "");
  EXPECT_EQ(tz.stdName, "+1030");
  EXPECT_EQ(tz.stdOffset, -(10 * 3600 + 30 * 60));
  EXPECT_EQ(tz.dstOffset, -11 * 3600);
  EXPECT_TRUE(tz.hasRules);
}

} // namespace
