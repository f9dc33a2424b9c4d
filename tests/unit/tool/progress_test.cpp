// SPDX-License-Identifier: ISC
#include "update/progress.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace qz7;

TEST(ProgressLine, BytesInBinaryUnits) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * 1024 - 1, "1024.0 KiB"},
      {1024 * 1024, "1.0 MiB"},
      {64ull << 20, "64.0 MiB"},
      {5ull << 30, "5.0 GiB"}, // beyond 32 bits
      {3ull << 40, "3.0 TiB"},
      {5000ull << 40, "5000.0 TiB"}, // the largest unit grows
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, ProgressLine::bytesText(c.bytes)) << c.bytes;
}

TEST(ProgressLine, TextShowsWhatIsKnown) {
  const uint64_t MiB = 1 << 20;
  struct Case {
    TransferCount count;
    MLTime elapsed;
    bool done;
    const char* text;
  } cases[] = {
      // nothing yet, and a rate from the first moments is no rate
      {{0, 0}, 0, false, "udscript: 0 B"},
      {{MiB, 4 * MiB}, 100 * MilliSecond, false, "udscript: 1.0 MiB of 4.0 MiB, 25%"},
      {{MiB, 4 * MiB}, 2 * Second, false, "udscript: 1.0 MiB of 4.0 MiB, 25%, 512.0 KiB/s, 0:06 left"},
      // rounded down: not 100% before the last byte
      {{4 * MiB - 1, 4 * MiB}, 4 * Second, false, "udscript: 4.0 MiB of 4.0 MiB, 99%, 1024.0 KiB/s, 0:00 left"},
      // no declared length (chunked): no percentage, no time left
      {{3 * MiB, 0}, 1 * Second, false, "udscript: 3.0 MiB, 3.0 MiB/s"},
      // more than declared: the truth, and nothing left to wait for
      {{5 * MiB, 4 * MiB}, 1 * Second, false, "udscript: 5.0 MiB of 4.0 MiB, 125%, 5.0 MiB/s"},
      // hours
      {{MiB, 4001 * MiB}, 1 * Second, false, "udscript: 1.0 MiB of 3.9 GiB, 0%, 1.0 MiB/s, 1:06:40 left"},
      // the end: time taken instead of time left
      {{4 * MiB, 4 * MiB}, 2500 * MilliSecond, true, "udscript: 4.0 MiB of 4.0 MiB, 100%, 1.6 MiB/s, received in 0:02"},
      {{100, 100}, 10 * MilliSecond, true, "udscript: 100 B of 100 B, 100%, received in 0:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, ProgressLine::text("udscript", c.count, c.elapsed, c.done));
}

// What the line writes on standard error, captured through a pipe.
class ProgressOutput : public ::testing::Test {
protected:
  int saved_ = -1;
  int pipe_[2] = {-1, -1};
  void SetUp() override {
    ASSERT_EQ(0, pipe2(pipe_, O_NONBLOCK));
    saved_ = dup(STDERR_FILENO);
    dup2(pipe_[1], STDERR_FILENO);
  }
  void TearDown() override {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(pipe_[0]);
    close(pipe_[1]);
  }
  std::string written() {
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(pipe_[0], buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<size_t>(n));
    return out;
  }
};

TEST_F(ProgressOutput, FinishDrawsTheLastStateOnceAndEndsTheLine) {
  TransferCount count{2048, 2048};
  {
    ProgressLine line(MainLoop::current(), "component", [&count]() { return count; });
    line.finish();
    line.finish(); // and the destructor: once only
  }
  EXPECT_EQ("\rcomponent: 2.0 KiB of 2.0 KiB, 100%, received in 0:00\n", written());
}

TEST_F(ProgressOutput, NothingArrivedNothingShown) {
  {
    ProgressLine line(MainLoop::current(), "udscript", []() { return TransferCount{}; });
  }
  EXPECT_EQ("", written());
}

TEST_F(ProgressOutput, NamesShowNoControlCharactersAndStayShort) {
  {
    ProgressLine line(MainLoop::current(), "a\x1b]0;x\x07\r\n" + std::string(40, 'n'), []() {
      return TransferCount{1, 0};
    });
  }
  EXPECT_EQ("\ra?]0;x???nnnnnnnnnnnn...: 1 B, received in 0:00\n", written());
}

TEST_F(ProgressOutput, RedrawsInPlaceAndBlanksWhatALongerLineLeft) {
  MainLoop& loop = MainLoop::current();
  int samples = 0;
  // Declared lengths only: no rate, so the texts do not depend on how fast the ticks come.
  auto sample = [&]() {
    ++samples;
    if (samples == 2) loop.terminate(0);
    return TransferCount{0, samples == 1 ? 4ull << 30 : 1023};
  };
  {
    ProgressLine line(loop, "u", sample);
    MLTime start = MainLoop::now();
    loop.scheduleAt([&loop](MLTimer&, MLTime) { loop.terminate(1); }, start + 10 * Second);
    ASSERT_EQ(0, loop.run(true));
  }
  EXPECT_EQ("\ru: 0 B of 4.0 GiB, 0%\ru: 0 B of 1023 B, 0% \ru: 0 B of 1023 B, 0%, received in 0:00\n", written());
}
