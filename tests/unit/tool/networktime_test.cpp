// SPDX-License-Identifier: ISC
// What an NTP datagram that comes back is: the answer to our request, somebody else's, or a
// Kiss-o'-Death.
#include "tasks/networktime.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace qz7;

namespace {

// Stands for the transmit time of our request, which a server returns as the origin time. The
// bytes all differ, so a shifted or reordered comparison would fail.
const uint8_t ours[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Builds the shortest full datagram, 48 bytes. The low three bits of the first byte are the mode
// and the next three the version: 0x0C is version 1, mode 4 (server), and 0x24 is version 4, mode
// 4.
std::vector<uint8_t> reply(uint8_t first = 0x0C, uint8_t stratum = 2, bool transmit = true) {
  std::vector<uint8_t> d(48, 0);
  d[0] = first; // version 1, mode 4
  d[1] = stratum;
  // The reference ID holds the kiss code when the stratum is 0. It is filled in for every stratum,
  // so the text alone must not make a datagram a kiss.
  memcpy(&d[12], "DENY", 4);
  memcpy(&d[24], ours, 8);
  // One byte other than zero is enough for a transmit time to count as set.
  if (transmit) d[40] = 0xE7;
  return d;
}

} // namespace

TEST(NtpReply, OnlyAnAnswerToOurRequestCounts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    NtpReply verdict;
  };
  std::vector<Case> cases = {
      {"answer", reply(), NtpReply::answer},
      {"version 4 answer", reply(0x24), NtpReply::answer},
      {"stratum 15", reply(0x0C, 15), NtpReply::answer},
      {"stratum 16", reply(0x0C, 16), NtpReply::notOurs},
      {"client mode", reply(0x0B), NtpReply::notOurs},
      {"broadcast mode", reply(0x0D), NtpReply::notOurs},
      {"no transmit time", reply(0x0C, 2, false), NtpReply::notOurs},
      {"kiss of death", reply(0x0C, 0), NtpReply::kissOfDeath},
      {"empty", {}, NtpReply::notOurs},
  };
  std::vector<uint8_t> cut = reply();
  cut.pop_back();
  cases.push_back({"47 bytes", cut, NtpReply::notOurs});
  std::vector<uint8_t> stale = reply();
  stale[31] ^= 1;
  cases.push_back({"another origin", stale, NtpReply::notOurs});
  std::vector<uint8_t> staleKiss = reply(0x0C, 0);
  staleKiss[24] ^= 1;
  cases.push_back({"a kiss of death for someone else", staleKiss, NtpReply::notOurs});
  std::vector<uint8_t> longer = reply();
  longer.resize(68, 0); // with an extension or a MAC
  cases.push_back({"longer", longer, NtpReply::answer});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NtpVerdict verdict = judgeNtpReply(c.datagram.data(), c.datagram.size(), ours);
    EXPECT_EQ(verdict.reply, c.verdict) << verdict.why;
    if (c.verdict == NtpReply::kissOfDeath) {
      EXPECT_EQ(verdict.why, "DENY");
    } else {
      EXPECT_EQ(verdict.why.empty(), c.verdict == NtpReply::answer) << verdict.why;
    }
  }
}
