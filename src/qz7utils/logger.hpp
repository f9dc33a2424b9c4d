// SPDX-License-Identifier: ISC
// The process-wide logger: levelled, timestamped lines on stderr (or stdout).
#pragma once

#include "error.hpp"
#include "qz7obj.hpp"

#include <mutex>
#include <string>
#include <sys/time.h>
#include <syslog.h> // LOG_EMERG .. LOG_DEBUG

namespace qz7 {

class Logger : public QZ7Obj {
  std::mutex lock_;
  struct timeval lastOutput_;
  int logLevel_ = LOG_NOTICE;
  int errLevel_ = LOG_ERR;
  bool deltaTime_ = false;
  bool errToStdout_ = true;
  bool daemonMode_ = true;

public:
  Logger();
  void setLevel(int level);
  void setErrorLevel(int level, bool duplicateToStdout);
  void setDeltaTimestamps(bool on) { deltaTime_ = on; }
  void setDaemonMode(bool on) { daemonMode_ = on; }
  int level() const { return logLevel_; }

  bool isEnabled(int level, int offset = 0) const;
  void log(int level, const char* format, ...) QZ7_PRINTF(3, 4);
  void logV(int level, const char* format, va_list args);
  /// Writes one message; callers have tested isEnabled.
  void output(int level, const char* context, const char* message);

private:
  std::string linePrefix(int level);
};

extern Logger globalLogger;

/// Logs through the global logger; the arguments are only evaluated when the level is enabled.
#define LOG(level, ...)                                                                                                \
  do {                                                                                                                 \
    if (::qz7::globalLogger.isEnabled(level)) ::qz7::globalLogger.log(level, __VA_ARGS__);                             \
  } while (0)

/// An object whose log lines carry its context prefix.
class QZ7LoggingObj : public QZ7Obj {
  int logLevelOffset_ = 0;

public:
  virtual std::string logContextPrefix();
  virtual std::string contextName() { return std::string(); }
  virtual std::string contextType() { return std::string(); }
  virtual std::string contextId() { return std::string(); }
  virtual int logLevelOffset() { return logLevelOffset_; }
  virtual void setLogLevelOffset(int offset);

  bool isEnabled(int level) { return globalLogger.isEnabled(level, logLevelOffset()); }
  void log(int level, const char* format, ...) QZ7_PRINTF(3, 4);
};

/// Logs through a logging object; the arguments are only evaluated when the level is enabled.
#define OLOG(obj, level, ...)                                                                                          \
  do {                                                                                                                 \
    if ((obj).isEnabled(level)) (obj).log(level, __VA_ARGS__);                                                         \
  } while (0)

} // namespace qz7
