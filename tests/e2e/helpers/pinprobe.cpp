// SPDX-License-Identifier: ISC
// Drives one indicator output on a pin description, so the tests can see what the pins do
// to the device's sysfs files before any tool mode uses them.
//
//   qz7pinprobe [-l LEVEL] PIN INITIAL [STEP...]
//
// INITIAL and the steps "0"/"1" are logical states (setActive); "hold:S" holds a state;
// "blink:DURATION:PERIOD:PERCENT" (milliseconds) blinks and runs the main loop until the
// pattern has ended.
#include "indicator.hpp"
#include "logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace qz7;

static int usage() {
  fprintf(stderr, "usage: qz7pinprobe [-l LEVEL] PIN INITIAL [0|1|hold:S|blink:DURATION:PERIOD:PERCENT]...\n");
  return 2;
}

static void runUntilPatternEnds(IndicatorOutput& indicator) {
  MainLoop& loop = MainLoop::current();
  loop.scheduleIn(
      [&](MLTimer& timer, MLTime) {
        if (!indicator.tickPending()) {
          loop.terminate(0);
        } else {
          loop.repeatTimer(timer, 5 * MilliSecond, 0, restartFromNow);
        }
      },
      5 * MilliSecond);
  loop.run(true);
}

int main(int argc, char** argv) {
  globalLogger.setLevel(0);
  globalLogger.setErrorLevel(0, false);
  int arg = 1;
  if (arg + 1 < argc && strcmp(argv[arg], "-l") == 0) {
    int level = atoi(argv[arg + 1]);
    globalLogger.setLevel(level);
    globalLogger.setErrorLevel(level, false);
    arg += 2;
  }
  if (argc - arg < 2) return usage();
  const char* desc = argv[arg++];
  bool initial = strcmp(argv[arg++], "1") == 0;
  IndicatorOutputPtr indicator = new IndicatorOutput(desc, initial);
  for (; arg < argc; ++arg) {
    std::string step = argv[arg];
    long duration, period;
    int percent;
    if (step == "0" || step == "1") {
      indicator->setActive(step == "1");
    } else if (step == "hold:0" || step == "hold:1") {
      indicator->hold(step == "hold:1");
    } else if (sscanf(step.c_str(), "blink:%ld:%ld:%d", &duration, &period, &percent) == 3 && duration > 0) {
      indicator->startBlinking(duration * MilliSecond, period * MilliSecond, percent);
      runUntilPatternEnds(*indicator);
    } else {
      return usage();
    }
  }
  return 0;
}
