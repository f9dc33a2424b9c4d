// SPDX-License-Identifier: ISC
#include "childthread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>
#include <vector>

using namespace qz7;

// Code 4 is sent twice to show that equal signals are neither merged nor reordered. runningAtDone
// starts as true, so only a handler call with workerDone can clear it.
TEST(ChildThread, UserSignalsInOrderThenDoneOnceAfterJoin) {
  MainLoop& loop = MainLoop::current();
  std::vector<int> seen;
  bool runningAtDone = true;
  ChildThreadWrapperPtr w = loop.startWorker(
      [](ChildThreadWrapper& t) {
        t.signalParent(4);
        t.signalParent(5);
        t.signalParent(4);
      },
      [&](ChildThreadWrapper& t, uint8_t code) {
        seen.push_back(code);
        if (code == workerDone) {
          runningAtDone = t.running();
          loop.terminate(0);
        }
      });
  ASSERT_TRUE(w);
  w.reset(); // the self reference keeps it alive until done
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(1); }, 10 * Second);
  EXPECT_EQ(loop.run(true), 0);
  EXPECT_EQ(seen, (std::vector<int>{4, 5, 4, workerDone}));
  EXPECT_FALSE(runningAtDone) << "joined before the handler sees workerDone";
}

// w is kept here, unlike in the test before, so that the wrapper still exists when cancel is
// called after the end.
TEST(ChildThread, CancelAfterFinishDoesNothing) {
  MainLoop& loop = MainLoop::current();
  int calls = 0;
  ChildThreadWrapperPtr w = loop.startWorker([](ChildThreadWrapper&) {},
                                             [&](ChildThreadWrapper&, uint8_t code) {
                                               calls++;
                                               if (code == workerDone) loop.terminate(0);
                                             });
  loop.run(true);
  EXPECT_EQ(calls, 1);
  w->cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(w->running());
}

// The loop is not run in this test, so workerCancelled must reach the handler from within cancel
// itself.
TEST(ChildThread, CancelStopsARunningWorker) {
  MainLoop& loop = MainLoop::current();
  std::vector<int> seen;
  std::atomic<bool> started{false};
  ChildThreadWrapperPtr w = loop.startWorker(
      [&](ChildThreadWrapper&) {
        started = true;
        for (;;)
          pause(); // a cancellation point
      },
      [&](ChildThreadWrapper&, uint8_t code) { seen.push_back(code); });
  // Without this wait, cancel could come before the routine has begun, and the test would not show
  // that a running one is stopped.
  while (!started)
    usleep(1000);
  w->cancel();
  EXPECT_EQ(seen, (std::vector<int>{workerCancelled}));
  EXPECT_FALSE(w->running());
}

TEST(ChildThread, CancelWithoutInterruptJoinsARoutineThatStopsByItself) {
  MainLoop& loop = MainLoop::current();
  std::vector<int> seen;
  std::atomic<bool> started{false}, stop{false}, finishedNormally{false};
  ChildThreadWrapperPtr w = loop.startWorker(
      [&](ChildThreadWrapper&) {
        started = true;
        while (!stop)
          usleep(1000);
        finishedNormally = true; // not reached when the thread is cancelled
      },
      [&](ChildThreadWrapper&, uint8_t code) { seen.push_back(code); });
  while (!started)
    usleep(1000);
  // Must come before cancel(false), which only joins: the routine would otherwise keep looping and
  // the join would not return.
  stop = true;
  w->cancel(false);
  // A thread cancelled in usleep would leave this false, so it proves that the routine ran to its
  // own end.
  EXPECT_TRUE(finishedNormally);
  EXPECT_EQ(seen, (std::vector<int>{workerCancelled})) << "the pending workerDone is not delivered";
  EXPECT_FALSE(w->running());
}
