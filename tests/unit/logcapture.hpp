// SPDX-License-Identifier: ISC
// Log lines captured from stderr for a test: every level up to `level`, none duplicated to
// stdout, the logger put back to its defaults afterwards.
#pragma once

#include "logger.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace testlog {

class LogCapture {
public:
  explicit LogCapture(int level = LOG_DEBUG) {
    qz7::globalLogger.setLevel(level);
    qz7::globalLogger.setErrorLevel(level, false);
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
    qz7::globalLogger.setLevel(LOG_NOTICE);
    qz7::globalLogger.setErrorLevel(LOG_ERR, true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// Everything written, once; the capture ends with it.
  std::string text() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }
  /// Ends the capture early; what it held is dropped.
  void discard() { text(); }
  /// The messages without their time stamp, as "<mark> <text>" ("[... X] text" -> "X text").
  std::vector<std::string> lines() {
    std::istringstream in(text());
    std::vector<std::string> result;
    std::string line;
    while (std::getline(in, line)) {
      size_t close = line.find("] ");
      if (line.size() > 1 && line[0] == '[' && close != std::string::npos && close >= 2)
        result.push_back(line.substr(close - 1, 1) + " " + line.substr(close + 2));
      else
        result.push_back("? " + line);
    }
    return result;
  }

private:
  bool taken_ = false;
};

/// True when `log` has a line at `mark` level ending in `text`.
inline bool logged(const std::string& log, char mark, const std::string& text) {
  return log.find(std::string(" ") + mark + "] " + text + "\n") != std::string::npos;
}

} // namespace testlog
