// SPDX-License-Identifier: ISC
// The --networktime mode: one NTP request, the server's transmit time printed for `date -s`.
#pragma once

#include "core/context.hpp"
#include "core/runend.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qz7 {

/// Asks `server` for the time; ends the run with 0 after printing it, 1 on failure.
void queryNetworkTime(ToolContext& ctx, const std::string& server, RunEnd run);

/// What a datagram that came back is. Only an answer to our request counts: 48 bytes or more,
/// server mode, our transmit timestamp as its origin, a stratum from 1 to 15 and a transmit time.
/// Stratum 0 with our origin is a Kiss-o'-Death: the server refuses us, `why` is its code.
enum class NtpReply { answer, notOurs, kissOfDeath };
struct NtpVerdict {
  NtpReply reply;
  /// What is not ours about it, or the Kiss-o'-Death code; empty for an answer.
  std::string why;
};
NtpVerdict judgeNtpReply(const uint8_t* datagram, size_t length, const uint8_t origin[8]);
/// The transmit time of an answer (48 bytes or more) as printed: local time, "%Y-%m-%d %H:%M:%S".
std::string ntpTimeText(const uint8_t* datagram);

} // namespace qz7
