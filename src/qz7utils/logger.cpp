// SPDX-License-Identifier: ISC
#include "logger.hpp"

#include "strings.hpp"

#include <cstdio>
#include <ctime>

namespace qz7 {

Logger globalLogger;

static const char levelMarks[] = "*!CEWNID";

Logger::Logger() {
  gettimeofday(&lastOutput_, nullptr);
}

void Logger::setLevel(int level) {
  if (level < LOG_EMERG || level > LOG_DEBUG) return;
  logLevel_ = level;
}

void Logger::setErrorLevel(int level, bool duplicateToStdout) {
  if (level < LOG_EMERG || level > LOG_DEBUG) return;
  errLevel_ = level;
  errToStdout_ = duplicateToStdout;
}

bool Logger::isEnabled(int level, int offset) const {
  // An object's offset only shifts the detail levels; warnings and worse are never hidden or promoted by it.
  if (offset != 0 && level > LOG_WARNING) {
    // A positive offset makes an object more talkative: with offset 2, a LOG_DEBUG message (7) is
    // tested as LOG_NOTICE (5).
    level -= offset;
    if (level < LOG_NOTICE) level = LOG_NOTICE;
    if (level > LOG_DEBUG) level = LOG_DEBUG;
  }
  if (level <= logLevel_) return true;
  // In daemon mode errors pass even when the log level is set lower than errLevel_.
  return daemonMode_ && level <= errLevel_;
}

void Logger::log(int level, const char* format, ...) {
  if (!isEnabled(level, 0)) return;
  va_list args;
  va_start(args, format);
  logV(level, format, args);
  va_end(args);
}

void Logger::logV(int level, const char* format, va_list args) {
  if (!isEnabled(level, 0)) return;
  std::string message = stringFormatV(format, args);
  output(level, "", message.c_str());
}

// "[YYYY-mm-dd HH:MM:SS.mmm X] ", with the time since the previous line when asked for.
std::string Logger::linePrefix(int level) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm local;
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  std::string prefix = timeFormat("[%Y-%m-%d %H:%M:%S", &local);
  stringFormatAppend(prefix, ".%03d", static_cast<int>(now.tv_usec / 1000));
  if (deltaTime_) {
    // The microsecond difference may be negative on its own: from 10.9 s to 11.1 s gives 1000000 -
    // 800000 = 200000, printed as 200.
    long long elapsedUs = (static_cast<long long>(now.tv_sec) - lastOutput_.tv_sec) * 1000000LL +
                          (static_cast<long long>(now.tv_usec) - lastOutput_.tv_usec);
    stringFormatAppend(prefix, "%6lldmS", elapsedUs / 1000);
  }
  int markIndex = level < 0 ? 0 : (level > 7 ? 7 : level);
  stringFormatAppend(prefix, " %c] ", levelMarks[markIndex]);
  lastOutput_ = now;
  return prefix;
}

void Logger::output(int level, const char* context, const char* message) {
  // Held for the whole message, so lines of several threads do not mix; linePrefix also needs it
  // for lastOutput_.
  std::lock_guard<std::mutex> guard(lock_);
  std::string prefix = linePrefix(level);

  FILE* primary;
  FILE* secondary = nullptr;
  if (!daemonMode_) {
    primary = stderr;
  } else if (level <= errLevel_) {
    primary = stderr;
    if (errToStdout_) secondary = stdout;
  } else {
    primary = stdout;
  }
  auto writeLine = [&](const std::string& line) {
    for (FILE* f : {primary, secondary}) {
      if (!f) continue;
      fwrite(line.data(), 1, line.size(), f);
      fflush(f);
    }
  };

  const char* p = message ? message : "";
  // Leading newlines become blank lines ahead of the prefix.
  while (*p == '\n') {
    writeLine("\n");
    ++p;
  }
  std::string text;
  if (context && *context) {
    text = context;
    text += ": ";
  }
  for (; *p; ++p) {
    // Unsigned, so UTF-8 bytes from 0x80 up pass the range test unchanged; control bytes other
    // than newline are escaped, a tab as \x09.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      writeLine(prefix + text + "\n");
      text.clear();
      // Continuation lines sit under the first line's text.
      prefix.assign(prefix.size(), ' ');
    } else if ((c >= 0x20 && c < 0x7F) || c >= 0x80) {
      text += static_cast<char>(c);
    } else {
      stringFormatAppend(text, "\\x%02x", c);
    }
  }
  writeLine(prefix + text + "\n");
}

// Joins the parts that are not empty: type "http", id "7" and name "main" give "http 7 (main)".
std::string QZ7LoggingObj::logContextPrefix() {
  std::string prefix = contextType();
  std::string id = contextId();
  if (!id.empty()) {
    if (!prefix.empty()) prefix += ' ';
    prefix += id;
  }
  std::string name = contextName();
  if (!name.empty()) {
    if (!prefix.empty()) prefix += ' ';
    prefix += "(" + name + ")";
  }
  return prefix;
}

void QZ7LoggingObj::setLogLevelOffset(int offset) {
  if (offset == logLevelOffset_) return;
  log(globalLogger.level(), "### changed log level offset from %d to %d", logLevelOffset_, offset);
  logLevelOffset_ = offset;
}

void QZ7LoggingObj::log(int level, const char* format, ...) {
  int offset = logLevelOffset();
  if (!globalLogger.isEnabled(level, offset)) return;
  std::string context;
  if (offset != 0) context = stringFormat("[%+d] ", offset);
  context += logContextPrefix();
  va_list args;
  va_start(args, format);
  std::string message = stringFormatV(format, args);
  va_end(args);
  // Straight to output: Logger::log would test the level again without the offset and drop
  // messages that only the offset let through.
  globalLogger.output(level, context.c_str(), message.c_str());
}

} // namespace qz7
