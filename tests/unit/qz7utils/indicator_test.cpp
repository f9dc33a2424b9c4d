// SPDX-License-Identifier: ISC
#include "indicator.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace qz7;

namespace {

// Records every pin write with the loop time it happened at and the due time of the tick
// that made it (Never for writes outside a tick).
class RecordingPin : public IOPin {
public:
  struct Write {
    MLTime at;
    bool level;
    MLTime due;
  };
  std::vector<Write> writes;
  bool level = false;
  IndicatorOutput* indicator = nullptr;

  bool readLevel() override { return level; }
  void writeLevel(bool l) override {
    level = l;
    writes.push_back({MainLoop::now(), l, indicator ? indicator->tickDueTime() : Never});
  }
};
using RecordingPinPtr = boost::intrusive_ptr<RecordingPin>;

struct Fixture {
  RecordingPinPtr pin = new RecordingPin;
  IndicatorOutputPtr indicator;
  explicit Fixture(bool inverted = false) {
    indicator = new IndicatorOutput(pin, inverted, false);
    pin->indicator = indicator.get();
    pin->writes.clear();
  }
  ~Fixture() { pin->indicator = nullptr; }
};

// Runs the thread's loop and calls `step` every millisecond until it returns true. False if it
// never did (the loop is then stopped after `limit`, so a broken pattern fails instead of hanging).
bool runLoopUntil(const std::function<bool()>& step, MLTime limit = 20 * Second) {
  MainLoop& loop = MainLoop::current();
  MLTime giveUp = MainLoop::now() + limit;
  bool reached = false;
  loop.scheduleIn(
      [&](MLTimer& timer, MLTime now) {
        if (step()) {
          reached = true;
          loop.terminate(0);
        } else if (now > giveUp) {
          loop.terminate(1);
        } else {
          loop.repeatTimer(timer, MilliSecond);
        }
      },
      MilliSecond);
  loop.run(true);
  return reached;
}

// The ticks' rhythm: each tick is due one phase after the previous due time; only when that
// time had already passed when the previous tick ran does it count from then instead.
// The phase after a tick that switched off is the off time, after one that switched on the on time.
void expectDriftFreeTicks(const std::vector<RecordingPin::Write>& ticks, MLTime onTime, MLTime offTime) {
  for (size_t k = 0; k < ticks.size(); ++k) {
    SCOPED_TRACE("tick " + std::to_string(k));
    EXPECT_GE(ticks[k].at, ticks[k].due) << "a tick never runs early";
    if (k == 0) continue;
    MLTime phase = ticks[k - 1].level ? onTime : offTime;
    MLTime inRhythm = ticks[k - 1].due + phase;
    if (ticks[k].due != inRhythm) {
      // Restarted from the previous tick's "now", which lies before that tick's pin write.
      EXPECT_GT(ticks[k - 1].at, inRhythm) << "restarted although the rhythm had not been missed";
      EXPECT_GT(ticks[k].due, inRhythm);
      EXPECT_LE(ticks[k].due, ticks[k - 1].at + phase);
    }
  }
}

} // namespace

TEST(IndicatorOutput, FiftyPercentPatternKeepsItsRhythmAndEndsAtTheFirstTickAfterTheDuration) {
  Fixture f;
  const MLTime period = 100 * MilliSecond, duration = 1 * Second;
  MLTime before = MainLoop::now();
  f.indicator->startBlinking(duration, period, 50);
  MLTime after = MainLoop::now();
  EXPECT_EQ(f.indicator->onTime(), 50 * MilliSecond);
  EXPECT_EQ(f.indicator->offTime(), 50 * MilliSecond);
  MLTime stop = f.indicator->stopTime();
  EXPECT_GE(stop, before + duration);
  EXPECT_LE(stop, after + duration);
  MLTime firstDue = f.indicator->tickDueTime();
  EXPECT_EQ(firstDue - stop, period / 2 - duration) << "the first tick is due one on time after the start";
  ASSERT_EQ(f.pin->writes.size(), 1u);
  EXPECT_TRUE(f.pin->writes[0].level) << "a pattern starts on";

  ASSERT_TRUE(runLoopUntil([&] { return !f.indicator->tickPending(); }));
  std::vector<RecordingPin::Write> ticks(f.pin->writes.begin() + 1, f.pin->writes.end());
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks[0].due, firstDue);
  for (size_t k = 0; k < ticks.size(); ++k)
    EXPECT_EQ(ticks[k].level, k % 2 == 1) << "tick " << k;
  expectDriftFreeTicks(ticks, 50 * MilliSecond, 50 * MilliSecond);
  // Every tick but the last ran no later than the stop time, so it was due by then; the last ran after it.
  for (size_t k = 0; k + 1 < ticks.size(); ++k)
    EXPECT_LE(ticks[k].due, stop) << "tick " << k;
  EXPECT_GT(ticks.back().at, stop);
  // The output stays at the level the last tick set, with the pattern cleared.
  EXPECT_EQ(f.indicator->isActive(), ticks.back().level);
  EXPECT_EQ(f.indicator->onTime(), 0);
  EXPECT_EQ(f.indicator->offTime(), 0);
  EXPECT_EQ(f.indicator->stopTime(), 0);
  EXPECT_EQ(MainLoop::current().timerCount(), 0u);
}

TEST(IndicatorOutput, ZeroPercentSwitchesOnThenOffOnceAndSchedulesNothingMore) {
  Fixture f;
  f.indicator->startBlinking(-1, 100 * MilliSecond, 0);
  EXPECT_EQ(f.indicator->onTime(), 0);
  EXPECT_EQ(f.indicator->offTime(), 100 * MilliSecond);
  EXPECT_EQ(f.indicator->stopTime(), 0) << "a negative duration blinks until stopped";
  size_t timersAfterTick = 99;
  ASSERT_TRUE(runLoopUntil([&] {
    if (f.indicator->tickPending()) return false;
    timersAfterTick = MainLoop::current().timerCount(); // this checker is off the list while it runs
    return true;
  }));
  ASSERT_EQ(f.pin->writes.size(), 2u);
  EXPECT_TRUE(f.pin->writes[0].level);
  EXPECT_FALSE(f.pin->writes[1].level);
  EXPECT_FALSE(f.indicator->isActive());
  EXPECT_EQ(timersAfterTick, 0u);
}

TEST(IndicatorOutput, HundredPercentEndsEachPeriodWithAnOffTickFollowedAtOnceByAnOnTick) {
  Fixture f;
  const MLTime period = 40 * MilliSecond;
  f.indicator->startBlinking(0, period, 100);
  EXPECT_EQ(f.indicator->onTime(), period);
  EXPECT_EQ(f.indicator->offTime(), 0);
  ASSERT_TRUE(runLoopUntil([&] {
    if (f.pin->writes.size() < 9) return false;
    f.indicator->stopPattern();
    return true;
  }));
  std::vector<RecordingPin::Write> ticks(f.pin->writes.begin() + 1, f.pin->writes.end());
  for (size_t k = 0; k < ticks.size(); ++k)
    EXPECT_EQ(ticks[k].level, k % 2 == 1) << "tick " << k;
  expectDriftFreeTicks(ticks, period, 0);
  for (size_t k = 1; k < ticks.size(); k += 2)
    EXPECT_LE(ticks[k].due, ticks[k - 1].at) << "the on tick " << k << " was due when the off tick ran";
  EXPECT_FALSE(f.indicator->tickPending());
  EXPECT_TRUE(f.indicator->isActive()) << "stopPattern keeps the current level";
}

TEST(IndicatorOutput, SetActiveDuringAPatternIsOverriddenAtTheNextTick) {
  Fixture f;
  f.indicator->startBlinking(0, 60 * MilliSecond, 50);
  MLTime pendingDue = Never;
  ASSERT_TRUE(runLoopUntil([&] {
    if (f.pin->writes.size() == 2) { // the first tick switched off: force on against the pattern
      pendingDue = f.indicator->tickDueTime();
      f.indicator->setActive(true);
      EXPECT_TRUE(f.indicator->tickPending()) << "setActive leaves the pattern running";
      return false;
    }
    return f.pin->writes.size() >= 5;
  }));
  f.indicator->stopPattern();
  auto& w = f.pin->writes;
  ASSERT_GE(w.size(), 5u);
  EXPECT_TRUE(w[2].level);
  EXPECT_EQ(w[3].due, pendingDue) << "the manual write did not move the pending tick";
  EXPECT_TRUE(w[3].level) << "the tick sets the pattern's next level, not the inverse of the current one";
  EXPECT_FALSE(w[4].level);
}

TEST(IndicatorOutput, HoldDuringAPatternStopsIt) {
  for (bool state : {true, false}) {
    SCOPED_TRACE(state ? "holdOn" : "holdOff");
    Fixture f;
    f.indicator->startBlinking(0, 60 * MilliSecond, 50);
    size_t timersAfterHold = 99;
    ASSERT_TRUE(runLoopUntil([&] {
      if (f.pin->writes.size() < 3) return false; // on, off, on: mid-pattern
      state ? f.indicator->holdOn() : f.indicator->holdOff();
      timersAfterHold = MainLoop::current().timerCount();
      return true;
    }));
    EXPECT_EQ(f.indicator->isActive(), state);
    EXPECT_EQ(f.pin->writes.back().level, state);
    EXPECT_FALSE(f.indicator->tickPending());
    EXPECT_EQ(f.indicator->onTime(), 0);
    EXPECT_EQ(f.indicator->offTime(), 0);
    EXPECT_EQ(f.indicator->stopTime(), 0);
    EXPECT_EQ(timersAfterHold, 0u) << "no tick is left on the loop";
  }
}

TEST(IndicatorOutput, OnAndOffTimesAreComputedIn64Bits) {
  Fixture f;
  // 50,000 s: the product with the percentage does not fit in 32 bits.
  f.indicator->startBlinking(-1, 50000 * Second, 90);
  EXPECT_EQ(f.indicator->onTime(), 45000 * Second);
  EXPECT_EQ(f.indicator->offTime(), 5000 * Second);
  f.indicator->startBlinking(-1, 999, 50); // truncating division
  EXPECT_EQ(f.indicator->onTime(), 499);
  EXPECT_EQ(f.indicator->offTime(), 500);
  f.indicator->stopPattern();
  EXPECT_EQ(MainLoop::current().timerCount(), 0u);
}

TEST(IndicatorOutput, APatternCountsFromTheStartItIsGiven) {
  Fixture f;
  MLTime start = MainLoop::now() + 40 * MilliSecond;
  f.indicator->startBlinking(Second, 100 * MilliSecond, 30, start);
  EXPECT_EQ(f.indicator->tickDueTime(), start + 30 * MilliSecond);
  EXPECT_EQ(f.indicator->stopTime(), start + Second);
  ASSERT_TRUE(runLoopUntil([&] { return f.pin->writes.size() >= 4; }));
  f.indicator->stopPattern();
  std::vector<RecordingPin::Write> ticks(f.pin->writes.begin() + 1, f.pin->writes.end());
  ASSERT_GE(ticks.size(), 3u);
  EXPECT_EQ(ticks[0].due, start + 30 * MilliSecond);
  expectDriftFreeTicks(ticks, 30 * MilliSecond, 70 * MilliSecond);
}

TEST(IndicatorOutput, InvertedPinAndStartingOverAPattern) {
  Fixture f(true);
  f.indicator->startBlinking(0, 100 * MilliSecond, 50);
  f.indicator->startBlinking(0, 200 * MilliSecond, 25); // replaces the first pattern's tick
  EXPECT_EQ(MainLoop::current().timerCount(), 1u);
  ASSERT_EQ(f.pin->writes.size(), 2u);
  EXPECT_FALSE(f.pin->writes[0].level) << "on is a low pin when inverted";
  f.indicator->holdOff();
  EXPECT_TRUE(f.pin->writes.back().level);
  EXPECT_EQ(MainLoop::current().timerCount(), 0u);
}

TEST(IndicatorOutput, DestructionStopsThePattern) {
  IndicatorOutputPtr indicator = new IndicatorOutput("missing", false);
  indicator->startBlinking(0, 20 * MilliSecond, 50);
  EXPECT_TRUE(indicator->isActive());
  EXPECT_EQ(MainLoop::current().timerCount(), 1u);
  indicator.reset();
  EXPECT_EQ(MainLoop::current().timerCount(), 0u);
  // The loop runs on without the indicator's tick (a dangling tick would run here).
  int cycles = 0;
  EXPECT_TRUE(runLoopUntil([&] { return ++cycles >= 50; }));
}

TEST(IndicatorOutput, MissingPinTakesEveryOperation) {
  IndicatorOutputPtr indicator = new IndicatorOutput("missing", true);
  EXPECT_TRUE(indicator->isActive());
  indicator->startBlinking(50 * MilliSecond, 10 * MilliSecond, 60);
  ASSERT_TRUE(runLoopUntil([&] { return !indicator->tickPending(); }));
  indicator->setActive(false);
  EXPECT_FALSE(indicator->isActive());
  indicator->holdOn();
  EXPECT_TRUE(indicator->isActive());
}
