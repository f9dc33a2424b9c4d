// SPDX-License-Identifier: ISC
#include "mainloop.hpp"
#include "strings.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

using namespace qz7;

namespace {

// Runs the thread's loop until `terminate` is called; the loop is reused, so every test
// leaves it empty (run() discards what is pending).
int runLoop() {
  // The returned number is the one given to terminate(), so a test can tell from it which timer
  // ended the run.
  return MainLoop::current().run(true);
}

} // namespace

// With one due time shared by five timers, only the loop's tie-break decides the order, and the
// recorded numbers show it.
TEST(MainLoopTimers, EqualTimesRunInSchedulingOrder) {
  MainLoop& loop = MainLoop::current();
  std::vector<int> order;
  // Taken once, before the scheduling: reading the clock again for each timer would give them
  // different due times and the tie would be gone.
  MLTime when = MainLoop::now() + 10 * MilliSecond;
  for (int i = 0; i < 5; i++)
    loop.scheduleAt([&order, i](MLTimer&, MLTime) { order.push_back(i); }, when);
  // Due 1 ms after the others. Ending the run discards what is pending, so the terminating timer
  // has to come last.
  loop.scheduleAt([&loop](MLTimer&, MLTime) { loop.terminate(0); }, when + MilliSecond);
  runLoop();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Each number is both the delay in milliseconds and the label that gets recorded: scheduled as 30,
// 10, 20, the timers must run as 10, 20, 30.
TEST(MainLoopTimers, EarlierTimesRunFirstWhateverTheSchedulingOrder) {
  MainLoop& loop = MainLoop::current();
  std::vector<int> order;
  MLTime base = MainLoop::now();
  for (int i : {30, 10, 20})
    loop.scheduleAt([&order, i](MLTimer&, MLTime) { order.push_back(i); }, base + i * MilliSecond);
  // 40 ms lies behind the longest delay, 30 ms, so all three timers have run when the loop ends.
  loop.scheduleAt([&loop](MLTimer&, MLTime) { loop.terminate(0); }, base + 40 * MilliSecond);
  runLoop();
  EXPECT_EQ(order, (std::vector<int>{10, 20, 30}));
}

TEST(MainLoopTimers, ToleranceLetsATimerJoinAnEarlierWakeUpButNotMoreThanOneSecond) {
  MainLoop& loop = MainLoop::current();
  MLTime start = MainLoop::now();
  // Stands for "has not run yet" until the tolerant timer stores its time.
  MLTime ranAt = Never;
  // Due in 1.5 s with a 5 s tolerance: the wake-up at 0.2 s is more than 1 s early (the
  // tolerance is capped), the wake-up at 0.7 s is within 1 s of it.
  loop.scheduleAt(
      [&](MLTimer&, MLTime now) {
        ranAt = now;
        loop.terminate(0);
      },
      start + 1500 * MilliSecond, 5 * Second);
  // Starts at 1 and not at Never, so that the later comparison with Never tests what the 0.2 s
  // timer stored and not this initial value.
  MLTime seenAtFirstWake = 1;
  // Copies ranAt as it is at the 0.2 s wake-up. The tolerant timer would be 1300 ms early there,
  // beyond the cap of 1000 ms, though within its requested 5 s.
  loop.scheduleAt([&](MLTimer&, MLTime) { seenAtFirstWake = ranAt; }, start + 200 * MilliSecond);
  // The handler is empty because only the wake-up counts: at 0.7 s the tolerant timer is 800 ms
  // early, which the cap allows.
  loop.scheduleAt([](MLTimer&, MLTime) {}, start + 700 * MilliSecond);
  // A fallback that ends the run with 1, so a result of 0 proves that the tolerant timer ended it.
  loop.scheduleAt([&loop](MLTimer&, MLTime) { loop.terminate(1); }, start + 10 * Second);
  EXPECT_EQ(runLoop(), 0);
  EXPECT_EQ(seenAtFirstWake, Never);
  ASSERT_NE(ranAt, Never);
  // The lower bound also catches a tolerant timer that ran in the 0.2 s wake-up but after the
  // handler that took the copy.
  EXPECT_GE(ranAt - start, 700 * MilliSecond);
  EXPECT_LT(ranAt - start, 1500 * MilliSecond) << "it joined the 0.7 s wake-up instead of waiting for its own time";
}

TEST(MainLoopTimers, CancelAndMove) {
  MainLoop& loop = MainLoop::current();
  // 0 is not the id of a timer, so cancelling it reports failure, as moving it does further down.
  EXPECT_FALSE(loop.cancelTimer(0));
  bool ran = false;
  int32_t t = loop.scheduleIn([&ran](MLTimer&, MLTime) { ran = true; }, 5 * MilliSecond);
  int32_t done = loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(0); }, 20 * MilliSecond);
  (void)done;
  runLoop();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(loop.cancelTimer(t)) << "a timer that already ran cannot be cancelled";

  // The first part left the flag true; it must be false again to show that the cancelled timer
  // stays silent.
  ran = false;
  t = loop.scheduleIn([&ran](MLTimer&, MLTime) { ran = true; }, 5 * MilliSecond);
  EXPECT_TRUE(loop.cancelTimer(t));
  // A cancelled id cannot be revived by moving it.
  EXPECT_FALSE(loop.moveTimer(t, MainLoop::now()));
  EXPECT_FALSE(loop.moveTimer(0, MainLoop::now()));
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(0); }, 20 * MilliSecond);
  runLoop();
  EXPECT_FALSE(ran);

  // Moving a far timer close makes it run.
  t = loop.scheduleIn([&ran](MLTimer&, MLTime) { ran = true; }, 60 * Second);
  // Moved from 60 s to 1 ms, the timer now comes before the terminating one at 20 ms. The flag is
  // still false from the cancelled timer, so only this one can set it.
  EXPECT_TRUE(loop.moveTimer(t, MainLoop::now() + MilliSecond));
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(0); }, 20 * MilliSecond);
  runLoop();
  EXPECT_TRUE(ran);
}

// Each handler adds a different power of ten, so the sum tells which ones ran: 10 from the
// replacement and 1000 from the defused ticket make 1010, while 1 (replaced) and 100 (destroyed)
// must be missing.
TEST(MainLoopTimers, TicketHolderCancelsOnReassignAndDestruction) {
  MainLoop& loop = MainLoop::current();
  int runs = 0;
  TimerTicket holder;
  loop.scheduleIn(
      holder, [&runs](MLTimer&, MLTime) { runs += 1; }, 5 * MilliSecond);
  loop.scheduleIn(
      holder, [&runs](MLTimer&, MLTime) { runs += 10; }, 5 * MilliSecond); // replaces the first
  {
    TimerTicket gone;
    loop.scheduleIn(
        gone, [&runs](MLTimer&, MLTime) { runs += 100; }, 5 * MilliSecond);
  } // destroyed: cancelled
  TimerTicket forgotten;
  // A ticket that holds no timer has nothing to cancel and says so.
  EXPECT_FALSE(forgotten.cancel());
  forgotten = loop.scheduleIn([&runs](MLTimer&, MLTime) { runs += 1000; }, 5 * MilliSecond);
  forgotten.defuse(); // the timer stays
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(0); }, 30 * MilliSecond);
  runLoop();
  EXPECT_EQ(runs, 1010);
}

// repeatTimer: modes after a stall, measured from the timer's own due times.
TEST(MainLoopRepeat, KeepPhaseOrRestartAfterStall) {
  MainLoop& loop = MainLoop::current();
  // Holds due times relative to the start, and results holds what repeatTimer returned after each
  // of the first five calls.
  std::vector<MLTime> due;
  std::vector<int> results;
  MLTime start = MainLoop::now();
  const MLTime interval = 100 * MilliSecond; // a loaded machine must not miss a tick
  loop.scheduleAt(
      [&](MLTimer& timer, MLTime) {
        // The due time is recorded, not the moment the handler ran; that is why exact multiples
        // can be expected in spite of scheduling delays.
        due.push_back(timer.executionTime - start);
        // The third call sleeps 500 ms before it asks for the repeat, so the next regular due
        // time, 400 ms, has long passed by then.
        if (due.size() == 3) MainLoop::sleepFor(5 * interval); // stall
        if (due.size() < 6)
          results.push_back(loop.repeatTimer(timer, interval, 0, keepPhaseOrRestart));
        else
          loop.terminate(0);
      },
      start + interval);
  runLoop();
  ASSERT_EQ(due.size(), 6u);
  // No drift while the loop keeps up: due times are exact multiples.
  EXPECT_EQ(due[0], interval);
  EXPECT_EQ(due[1], 2 * interval);
  EXPECT_EQ(due[2], 3 * interval);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[2], 1) << "after the stall the timer restarts from now";
  // The third call starts at 300 ms or later and sleeps 500 ms; restarting from there adds one
  // interval, which gives at least 900 ms.
  EXPECT_GE(due[3], 3 * interval + 5 * interval + interval);
  EXPECT_EQ(due[4], due[3] + interval) << "phase kept again after the restart";
}

// The mode is passed to repeatTimer, the stall is counted in intervals, and the expected value is
// repeatTimer's result, where a negative one means that the timer stops.
struct SkipCase {
  const char* name;
  int mode;
  double stallIntervals;
  int expected;
};

// Shown as its name wherever gtest prints a parameter.
void PrintTo(const SkipCase& c, std::ostream* os) {
  *os << c.name;
}

class MainLoopRepeatSkip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(MainLoopRepeatSkip, SkipsAtMostN) {
  const SkipCase c = GetParam();
  MainLoop& loop = MainLoop::current();
  const MLTime interval = 100 * MilliSecond; // a loaded machine must not miss a tick
  MLTime start = MainLoop::now();
  // None of the cases expects 99, so a handler that did not run cannot pass.
  int result = 99;
  MLTime nextDue = Never;
  int calls = 0;
  loop.scheduleAt(
      [&](MLTimer& timer, MLTime) {
        // Only the first call stalls and repeats. Later calls are merely counted, which keeps
        // result and nextDue as the first one left them.
        if (++calls == 1) {
          // The half intervals put the end of the stall midway between two due times, so a small
          // delay does not change how many were missed: 1.5 intervals are 150 ms, ending at about
          // 250 ms.
          MainLoop::sleepFor(static_cast<MLTime>(c.stallIntervals * interval));
          result = loop.repeatTimer(timer, interval, 0, c.mode);
          // The reinsert flag tells whether the timer goes back into the loop; without it the
          // execution time means nothing here.
          nextDue = timer.reinsert ? timer.executionTime : Never;
        }
      },
      start + interval);
  // Ends the run at 1 s, well after the longest case needs, so that an unwanted second call would
  // show up in the count.
  loop.scheduleAt([&loop](MLTimer&, MLTime) { loop.terminate(0); }, start + 10 * interval);
  runLoop();
  EXPECT_EQ(result, c.expected);
  if (c.expected < 0) {
    EXPECT_EQ(nextDue, Never);
    EXPECT_EQ(calls, 1) << "the timer must stop";
  } else {
    // For the case that skips two: first due at 100 ms, stalled until about 350 ms, so 200 and 300
    // are skipped and the next due time is 100 + (2 + 1) * 100 = 400 ms.
    EXPECT_EQ(nextDue - start, interval + (c.expected + 1) * interval) << "phase kept";
  }
}

// In these rows the mode is the number of due times that may be skipped. A stall of 2.5 intervals
// misses two: allowed with mode 2, while mode 1 stops the timer. The names become part of the test
// names, so they are limited to letters and digits.
INSTANTIATE_TEST_SUITE_P(Modes, MainLoopRepeatSkip,
                         ::testing::Values(SkipCase{"InTimeNextInterval", 0, 0.0, 0},
                                           SkipCase{"NoSkipAllowedStops", 0, 1.5, -1},
                                           SkipCase{"SkipsTwoKeepsPhase", 2, 2.5, 2},
                                           SkipCase{"TwoNeededOneAllowedStops", 1, 2.5, -1}),
                         [](const ::testing::TestParamInfo<SkipCase>& info) { return std::string(info.param.name); });

TEST(MainLoopRepeat, RestartFromNowAndAbsoluteTime) {
  MainLoop& loop = MainLoop::current();
  MLTimer t;
  // The timer is a local object that was not scheduled; repeatTimer is judged by the fields it
  // sets. The old due time lies 1 s back to show that restartFromNow does not count from it.
  t.executionTime = MainLoop::now() - Second;
  MLTime before = MainLoop::now();
  EXPECT_EQ(loop.repeatTimer(t, 50 * MilliSecond, 0, restartFromNow), 0);
  EXPECT_GE(t.executionTime, before + 50 * MilliSecond);
  EXPECT_TRUE(t.reinsert);
  MLTime future = MainLoop::now() + 10 * Second;
  // In this mode the second argument is the due time itself, not an interval.
  EXPECT_EQ(loop.repeatTimer(t, future, 0, atAbsoluteTime), 0);
  EXPECT_EQ(t.executionTime, future);
  before = MainLoop::now();
  EXPECT_EQ(loop.repeatTimer(t, before - Second, 0, atAbsoluteTime), 1) << "a past time runs now";
  EXPECT_GE(t.executionTime, before);
  EXPECT_LT(t.executionTime, future);
}

TEST(MainLoopRun, LastTerminateWinsAndPendingWorkIsDiscarded) {
  MainLoop& loop = MainLoop::current();
  bool lateRan = false;
  // Calling terminate() does not leave the handler, so the second call is reached and its 0
  // replaces the 1.
  loop.scheduleSoon([&loop](MLTimer&, MLTime) {
    loop.terminate(1);
    loop.terminate(0);
  });
  loop.scheduleIn([&lateRan](MLTimer&, MLTime) { lateRan = true; }, 10 * MilliSecond);
  EXPECT_EQ(runLoop(), 0);
  EXPECT_EQ(loop.timerCount(), 0u);
  // A fresh run does not see the discarded timer.
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(7); }, 20 * MilliSecond);
  EXPECT_EQ(runLoop(), 7);
  EXPECT_FALSE(lateRan);
  EXPECT_NE(loop.loopStartTime(), Never);
}

TEST(MainLoopIo, HandlerThatUnwatchesAnotherReadyDescriptorPreventsItsCall) {
  MainLoop& loop = MainLoop::current();
  int a[2], b[2];
  ASSERT_EQ(pipe(a), 0);
  ASSERT_EQ(pipe(b), 0);
  // Both pipes hold a byte before the run starts, so both read ends are ready in the same poll.
  ASSERT_EQ(write(a[1], "x", 1), 1);
  ASSERT_EQ(write(b[1], "y", 1), 1);
  // Sorted by number, since which pipe got the lower descriptor is not fixed. The lower one is
  // watched first, and the test expects its handler to run first.
  int lowRead = a[0] < b[0] ? a[0] : b[0];
  int highRead = a[0] < b[0] ? b[0] : a[0];
  int lowCalls = 0, highCalls = 0;
  // The bytes are left unread, so the other descriptor is still ready when its watch is removed;
  // only the removal can prevent its call.
  loop.watchFd(lowRead, POLLIN, [&](int, int) {
    lowCalls++;
    loop.unwatchFd(highRead);
    loop.unwatchFd(lowRead);
    loop.terminate(0);
    return true;
  });
  loop.watchFd(highRead, POLLIN, [&](int, int) {
    highCalls++;
    return true;
  });
  runLoop();
  EXPECT_EQ(lowCalls, 1);
  EXPECT_EQ(highCalls, 0);
  for (int fd : {a[0], a[1], b[0], b[1]})
    close(fd);
}

TEST(MainLoopIo, ChangeWatchFlagsAndZeroFlagsAreNotPolled) {
  MainLoop& loop = MainLoop::current();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // With a byte waiting from the start, a polled watch would fire at once and not after 20 ms.
  ASSERT_EQ(write(p[1], "x", 1), 1);
  int calls = 0;
  loop.watchFd(p[0], 0, [&](int, int) {
    calls++;
    loop.terminate(0);
    return true;
  });
  // Switching the flags from 0 to POLLIN is what makes the waiting byte visible; the handler then
  // ends the run.
  loop.scheduleIn([&](MLTimer&, MLTime) { loop.changeWatchFlags(p[0], POLLIN, -1); }, 20 * MilliSecond);
  MLTime start = MainLoop::now();
  runLoop();
  EXPECT_EQ(calls, 1);
  EXPECT_GE(MainLoop::now() - start, 20 * MilliSecond) << "a watch with flags 0 must not be polled";
  close(p[0]);
  close(p[1]);
}

TEST(MainLoopTime, DescribeAndFormat) {
  EXPECT_EQ(MainLoop::describeTime(Infinite), "Infinite");
  EXPECT_EQ(MainLoop::describeTime(Never), "Never");
  std::string d = MainLoop::describeTime(MainLoop::now());
  EXPECT_EQ(d.size(), 19u) << d;
  // Two digits for the seconds, a point and the three requested decimals make six characters.
  std::string f = MainLoop::formatLocalTime("%S", MainLoop::now(), 3);
  ASSERT_EQ(f.size(), 6u) << f;
  EXPECT_EQ(f[2], '.');
  MLTime u = MainLoop::unixNow();
  MLTime back = MainLoop::toUnixTime(MainLoop::fromUnixTime(u));
  // The way there and back may differ a little because the clocks move on between the two
  // conversions, hence a limit and not equality.
  EXPECT_LT(std::llabs(back - u), Second);
}

// Loop times are 64-bit microseconds; their calendar form must not wrap where a 32-bit
// time_t would (2^31 s: 2038, 2^32 s: 2106).
TEST(MainLoopTime, CalendarFormBeyondThe32BitSecondBoundaries) {
  // An unset TZ and an empty one differ for the restoring below, so hadTz is kept besides the
  // text.
  std::string savedTz = nonNull(getenv("TZ"));
  bool hadTz = getenv("TZ") != nullptr;
  // The expected texts are in UTC; tzset() makes the C library take over the changed variable.
  setenv("TZ", "UTC0", 1);
  tzset();
  struct Case {
    int64_t unixSeconds;
    const char* expected;
  } cases[] = {
      {INT64_C(0x7FFFFFFF), "2038-01-19 03:14:07"},
      {INT64_C(0x80000000), "2038-01-19 03:14:08"},
      {INT64_C(0xFFFFFFFF), "2106-02-07 06:28:15"},
      {INT64_C(0x100000000), "2106-02-07 06:28:16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // 0.55 s in: the clocks moving on between the two conversions cannot change a digit.
    MLTime loopTime = MainLoop::fromUnixTime(c.unixSeconds * Second + 550 * MilliSecond);
    EXPECT_EQ(MainLoop::describeTime(loopTime), c.expected);
    // Builds the expected text from the full one: the year, then everything from the blank before
    // the hour, then the decimal, as in "2038" + " 03:14:07" + ".5". The 0.55 s is cut to one
    // digit, not rounded up.
    EXPECT_EQ(MainLoop::formatLocalTime("%Y %H:%M:%S", loopTime, 1),
              std::string(c.expected).substr(0, 4) + std::string(c.expected).substr(10) + ".5");
  }
  // The environment belongs to the whole process, so later tests would otherwise run in UTC.
  if (hadTz)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(MainLoopStatistics, TextLayout) {
  MainLoop& loop = MainLoop::current();
  // Counters from earlier tests in this process would otherwise show up in the text, such as in
  // the throttling line.
  loop.resetStatistics();
  int32_t t = loop.scheduleIn([](MLTimer&, MLTime) {}, 5 * Second);
  std::string s = loop.statisticsText();
  loop.cancelTimer(t);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(s.rfind("Mainloop statistics:\n- installed I/O poll handlers   : ", 0), 0u) << s;
  EXPECT_NE(s.find("- pending timers right now      : 1\n"), std::string::npos) << s;
  EXPECT_NE(s.find(" mS from now\n"), std::string::npos);
  EXPECT_NE(s.find("- throttling sleep inserted     : 0 times\n"), std::string::npos) << s;
  int lines = 0;
  for (char c : s)
    lines += c == '\n';
  EXPECT_EQ(lines, 15);
  // Taken after the cancelling, with no timer left, to see the form of the line for the earliest
  // one.
  std::string empty = loop.statisticsText();
  EXPECT_NE(empty.find("  - earliest                    : none - 0 mS from now\n"), std::string::npos) << empty;
}
