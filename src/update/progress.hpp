// SPDX-License-Identifier: ISC
// A download's progress for an administrator at a terminal: one line on standard error,
// redrawn in place, with the bytes, the percentage of the declared size, the rate and the
// time left.
#pragma once

#include "mainloop.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace qz7 {

/// Body bytes so far and the declared length (0: none declared).
struct TransferCount {
  uint64_t bytes = 0;
  uint64_t declared = 0;
};

class ProgressLine {
public:
  using Sampler = std::function<TransferCount()>;

  /// True when standard error is a terminal and logging is off: cron, the web UI and scripts
  /// never see a progress line.
  static bool wanted();

  /// Redraws the line of `what` from `sample` four times a second until finish().
  ProgressLine(MainLoop& loop, const std::string& what, Sampler sample);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() { finish(); }

  /// Draws the last state and ends the line; nothing when nothing arrived and nothing was shown.
  void finish();

  /// The line's text: "what: 1.5 MiB of 4.0 MiB, 37%, 2.1 MiB/s, 0:01 left"; when `done`, the
  /// time taken ("received in 0:02") instead of the time left.
  static std::string text(const std::string& what, TransferCount count, MLTime elapsed, bool done);
  /// "512 B", "1.5 KiB", "12.0 MiB", "2.3 GiB"
  static std::string bytesText(uint64_t bytes);

private:
  MainLoop& loop_;
  std::string what_;
  Sampler sample_;
  MLTime start_;
  TimerTicket ticket_;
  std::string shown_; // the text on the terminal now
  bool finished_ = false;

  void tick(MLTimer& timer);
  void draw(const std::string& line);
};

} // namespace qz7
