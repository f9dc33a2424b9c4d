// SPDX-License-Identifier: ISC
#include "update/progress.hpp"

#include "logger.hpp"
#include "strings.hpp"

#include <cerrno>
#include <unistd.h>

namespace qz7 {

namespace {

// Shows a transfer as one line on standard error, redrawn in place by a timer on the main loop.
// Each tick takes a fresh count from the sampler, builds the line from it and the elapsed time,
// and writes it over the previous one. The line last drawn is kept, so that an unchanged one is
// not written again and a longer one is fully covered. finish() stops the timer and leaves a
// closing line.
constexpr MLTime redrawInterval = 250 * MilliSecond;
// A rate from less than this is mostly the connection's set-up.
constexpr MLTime minimumRateTime = 200 * MilliSecond;
constexpr size_t maxNameLength = 24;

// 125 seconds give "2:05", 3725 give "1:02:05"; the hours appear only from 3600 on.
std::string durationText(uint64_t seconds) {
  if (seconds >= 3600)
    return stringFormat("%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                        static_cast<unsigned long long>(seconds / 60 % 60),
                        static_cast<unsigned long long>(seconds % 60));
  return stringFormat("%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
}

// The name comes from the command line: no terminal control reaches the screen through it.
std::string printableName(const std::string& name) {
  std::string shown;
  for (unsigned char c : name)
    shown += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  // A name of 30 characters keeps its first 21 and gets "...", 24 in all.
  if (shown.size() > maxNameLength) shown = shown.substr(0, maxNameLength - 3) + "...";
  return shown;
}

void writeAll(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // a terminal that went away: nothing to tell anyone
    // write() may take only part of the text; the rest goes out in the next round.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

} // namespace

bool ProgressLine::wanted() {
  return isatty(STDERR_FILENO) && !globalLogger.isEnabled(LOG_ALERT);
}

ProgressLine::ProgressLine(MainLoop& loop, const std::string& what, Sampler sample)
    : loop_(loop), what_(printableName(what)), sample_(std::move(sample)), start_(MainLoop::now()) {
  // The first line appears only after a full interval, so a transfer that ends sooner shows just
  // its closing line.
  loop_.scheduleIn(
      ticket_, [this](MLTimer& timer, MLTime) { tick(timer); }, redrawInterval);
}

void ProgressLine::tick(MLTimer& timer) {
  draw(text(what_, sample_(), MainLoop::now() - start_, false));
  loop_.repeatTimer(timer, redrawInterval, 0, restartFromNow);
}

void ProgressLine::finish() {
  if (finished_) return;
  finished_ = true;
  ticket_.cancel();
  TransferCount count = sample_();
  // With nothing drawn and nothing received, the terminal is left untouched, without even an empty
  // line.
  if (shown_.empty() && count.bytes == 0) return;
  draw(text(what_, count, MainLoop::now() - start_, true));
  writeAll("\n");
}

void ProgressLine::draw(const std::string& line) {
  if (line == shown_) return;
  // Over the old line; blanks cover what a longer one left.
  std::string out = "\r" + line;
  // A line of 34 characters after one of 40 gets 6 blanks.
  if (shown_.size() > line.size()) out.append(shown_.size() - line.size(), ' ');
  writeAll(out);
  shown_ = line;
}

std::string ProgressLine::bytesText(uint64_t bytes) {
  if (bytes < 1024) return stringFormat("%llu B", static_cast<unsigned long long>(bytes));
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 5242880 bytes start as 5120 KiB and become "5.0 MiB"; the last unit is kept however large the
  // value grows.
  while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024;
    unit++;
  }
  return stringFormat("%.1f %s", value, units[unit]);
}

// With 1 MiB of 4 MiB after 2 seconds the line ends in "1.0 MiB of 4.0 MiB, 25%, 512.0 KiB/s, 0:06
// left".
std::string ProgressLine::text(const std::string& what, TransferCount count, MLTime elapsed, bool done) {
  std::string line = what + ": " + bytesText(count.bytes);
  if (count.declared > 0) {
    line += " of " + bytesText(count.declared);
    // Rounded down: 100% only when all of it is there.
    unsigned long long percent =
        static_cast<unsigned long long>(static_cast<long double>(count.bytes) * 100 / count.declared);
    stringFormatAppend(line, ", %llu%%", percent);
  }
  double seconds = static_cast<double>(elapsed) / Second;
  // A rate of 0 means unknown: it drops both the speed and the time left, which also keeps the
  // division below from a zero divisor.
  double rate = elapsed >= minimumRateTime && count.bytes > 0 ? static_cast<double>(count.bytes) / seconds : 0;
  if (rate > 0) line += ", " + bytesText(static_cast<uint64_t>(rate)) + "/s";
  if (done) {
    line += ", received in " + durationText(static_cast<uint64_t>(elapsed > 0 ? elapsed / Second : 0));
  } else if (rate > 0 && count.declared > count.bytes) {
    double left = static_cast<double>(count.declared - count.bytes) / rate;
    line += ", " + durationText(static_cast<uint64_t>(left + 0.5)) + " left";
  }
  return line;
}

} // namespace qz7
