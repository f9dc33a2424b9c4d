// SPDX-License-Identifier: ISC
#include "fdcomm.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace qz7;

namespace {

// Feeds FdStringCollector and FdComm from pipes and checks how they detect the end, attach
// descriptors, read and report errors. The collector tests run the main loop, which ends with 0
// once the collector is done or with 1 from a 10 second guard timer. Pipe closes whichever ends
// are not -1 when it goes out of scope. A test that lets the collector close the read end must
// therefore set r to -1, or the descriptor would be closed twice.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe(p) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void closeWriter() {
    close(w);
    w = -1;
  }
};

} // namespace

TEST(FdStringCollector, CollectsUntilEndAndCallsOnce) {
  struct Case {
    // The empty text covers an end that arrives without any data.
    const char* data;
  } cases[] = {{"abc"}, {""}};
  for (const auto& c : cases) {
    MainLoop& loop = MainLoop::current();
    Pipe p;
    FdStringCollectorPtr col(new FdStringCollector(loop));
    col->attachFd(p.r);
    int calls = 0;
    std::string atCompletion;
    col->collectToEnd([&](ErrorPtr) {
      calls++;
      atCompletion = col->collected;
      // The loop runs on for 20 ms after the callback, so that a second call would still be
      // counted.
      loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(0); }, 20 * MilliSecond);
    });
    if (*c.data) {
      ASSERT_EQ(write(p.w, c.data, strlen(c.data)), (ssize_t)strlen(c.data));
    }
    // The reader sees the end only once the last write end is closed.
    p.closeWriter();
    loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(1); }, 10 * Second);
    EXPECT_EQ(loop.run(true), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(atCompletion, c.data) << "data is delivered before the end";
    col->detachAndClose();
    p.r = -1;
  }
}

TEST(FdStringCollector, CollectToEndAfterTheEndCallsAtOnce) {
  MainLoop& loop = MainLoop::current();
  Pipe p;
  FdStringCollectorPtr col(new FdStringCollector(loop));
  col->attachFd(p.r);
  ASSERT_EQ(write(p.w, "xy", 2), 2);
  p.closeWriter();
  // The collector reads only while the loop runs, so this timer looks every millisecond whether
  // the end was reached and then stops the loop.
  loop.scheduleIn(
      [&](MLTimer& t, MLTime) {
        if (col->ended())
          loop.terminate(0);
        else
          loop.repeatTimer(t, MilliSecond, 0, restartFromNow);
      },
      0);
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(1); }, 10 * Second);
  loop.run(true);
  ASSERT_TRUE(col->ended());
  bool called = false;
  // The end has already passed and no later event could trigger the callback, so it must come from
  // this call.
  col->collectToEnd([&](ErrorPtr) { called = true; });
  EXPECT_TRUE(called) << "called inside collectToEnd";
  EXPECT_EQ(col->collected, "xy");
  col->detachAndClose();
  p.r = -1;
}

TEST(FdComm, AttachSemantics) {
  MainLoop& loop = MainLoop::current();
  Pipe a, b;
  FdCommPtr c(new FdComm(loop));
  c->attachFd(a.r);
  c->attachFd(a.r); // no-op
  EXPECT_EQ(c->fd(), a.r);
  c->attachFd(b.r);
  EXPECT_EQ(c->fd(), b.r);
  EXPECT_GE(fcntl(a.r, F_GETFD), 0) << "replacing leaves the previous descriptor open";
  c.reset();
  EXPECT_GE(fcntl(b.r, F_GETFD), 0) << "destroying does not close";
}

TEST(FdComm, ReceiveOnEmptyNonBlockingIsNoError) {
  MainLoop& loop = MainLoop::current();
  Pipe p;
  FdCommPtr c(new FdComm(loop));
  c->attachFd(p.r);
  // On a blocking descriptor, reading the empty pipe would hang the test.
  c->setNonBlocking();
  char buf[4];
  Result<size_t> none = c->receiveBytes(sizeof buf, buf);
  ASSERT_TRUE(none) << Error::textOf(none.error());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(c->bytesReady(), 0u);
  ASSERT_EQ(write(p.w, "abc", 3), 3);
  EXPECT_EQ(c->bytesReady(), 3u);
  std::string s;
  // The limit of 2 leaves "c" in the pipe.
  EXPECT_TRUE(Error::isOK(c->readAppend(s, 2)));
  EXPECT_EQ(s, "ab");
  // A write error is the result.
  FdCommPtr w(new FdComm(loop));
  w->attachFd(p.r); // read end: writing fails
  Result<size_t> written = w->transmitBytes(1, "x");
  ASSERT_FALSE(written);
  // rfind with position 0 tests only whether the text begins with the prefix.
  EXPECT_EQ(std::string(written.error()->message()).rfind("FdComm::transmitBytes: ", 0), 0u);
  // Detaching leaves the descriptor open, so Pipe can still close it.
  w->attachFd(-1);
  c->attachFd(-1);
}
