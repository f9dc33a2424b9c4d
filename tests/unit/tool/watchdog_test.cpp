// SPDX-License-Identifier: ISC
#include "device/watchdog.hpp"
#include "tasks/watchdog.hpp"

#include "logcapture.hpp"
#include "logger.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <linux/watchdog.h>
#include <sstream>
#include <vector>

using namespace qz7;
using testlog::LogCapture;

namespace {

// Records the calls the watchdog makes; open and ioctl results are scripted per test.
struct DeviceLog {
  // One list for every kind of call, so a test compares the order across open, write, ioctl and
  // close as well as the arguments. Entries read like "write 7 1 zero": descriptor, size, then
  // whether the data was a single zero byte.
  std::vector<std::string> calls;
  // Loop time of each write, index for index with the feeds; the ticker tests hold entry k against
  // the start plus k times 20 ms.
  std::vector<MLTime> writeTimes;
  // A made-up descriptor that only ever comes back to the fake; -1 plays a failed open, with
  // openErrno as the reason.
  int openResult = 7;
  int openErrno = 0;
  int ioctlErrno = 0;     // 0: the ioctl succeeds
  int driverTimeout = -1; // what the driver writes back for WDIOC_SETTIMEOUT; -1 leaves the value
};

// Keeps only a reference to the log, so the log must outlive the device. Scripted results are read
// at each call, which lets a test change them halfway through.
class FakeDevice : public WatchdogDevice {
  DeviceLog& log_;

public:
  explicit FakeDevice(DeviceLog& log) : log_(log) {}
  int open() override {
    log_.calls.push_back("open");
    // Set on success too, because the watchdog logs errno after every new open; a value left by an
    // earlier call would otherwise show up in the expected "errno = 0" line. It comes after the
    // push_back, which might itself change errno.
    errno = log_.openErrno;
    return log_.openResult;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    // Built with the explicit size, since a zero byte would end a C string and the content would
    // be lost. Two zero bytes count as "other".
    std::string bytes(static_cast<const char*>(data), size);
    log_.calls.push_back("write " + std::to_string(fd) + " " + std::to_string(size) +
                         (bytes == std::string(1, '\0') ? " zero" : " other"));
    log_.writeTimes.push_back(MainLoop::now());
    return static_cast<ssize_t>(size);
  }
  int ioctl(int fd, unsigned long request, int* argument) override {
    const char* name = request == WDIOC_SETTIMEOUT ? "SETTIMEOUT" : request == WDIOC_SETOPTIONS ? "SETOPTIONS" : "?";
    // Recorded before the driver's answer overwrites the argument: with driverTimeout 64, a
    // request for 60 is still listed as 60.
    log_.calls.push_back(std::string("ioctl ") + std::to_string(fd) + " " + name + " " + std::to_string(*argument));
    if (log_.ioctlErrno) {
      errno = log_.ioctlErrno;
      return -1;
    }
    if (request == WDIOC_SETTIMEOUT && log_.driverTimeout >= 0) *argument = log_.driverTimeout;
    return 0;
  }
  void close(int fd) override { log_.calls.push_back("close " + std::to_string(fd)); }
};

using Lines = std::vector<std::string>;

// The order of members matters: the fake inside the watchdog refers to device, so device is
// constructed first and destroyed last.
struct Rig {
  DeviceLog device;
  Watchdog watchdog{MainLoop::current(), std::unique_ptr<WatchdogDevice>(new FakeDevice(device))};
};

} // namespace

TEST(Watchdog, ArmingWithATimeout) {
  Rig rig;
  rig.device.driverTimeout = 64; // drivers round to what they support
  LogCapture log;
  EXPECT_TRUE(Error::isOK(rig.watchdog.arm(60)));
  // The feed comes before the timeout is set. It goes through watchdog_open again, which gives the
  // "already open" log line but no second "open" call.
  EXPECT_EQ(rig.device.calls, (Lines{"open", "write 7 1 zero", "ioctl 7 SETTIMEOUT 60"}));
  // The message names the 60 seconds asked for, not the 64 the driver wrote back.
  EXPECT_EQ(log.lines(),
            (Lines{"D watchdog_open opened new - fd = 7, errno = 0", "D watchdog_open already open - fd = 7",
                   "D watchdog_keepalive", "N Watchdog armed and set to timeout in 60 seconds"}));
  EXPECT_EQ(rig.watchdog.fd(), 7) << "the device stays open";
}

// A timeout that isn't positive becomes a disable request, yet the device is still opened and fed
// first.
TEST(Watchdog, ZeroOrLessDisarms) {
  for (int seconds : {0, -5}) {
    SCOPED_TRACE(seconds);
    Rig rig;
    LogCapture log;
    EXPECT_TRUE(Error::isOK(rig.watchdog.arm(seconds)));
    EXPECT_EQ(rig.device.calls,
              (Lines{"open", "write 7 1 zero", "ioctl 7 SETOPTIONS " + std::to_string(WDIOS_DISABLECARD)}));
    Lines lines = log.lines();
    // Stops the test here when nothing was logged, as back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "N Watchdog disabled");
  }
}

TEST(Watchdog, OpenedOnceAndReportedWithTheOpenErrno) {
  Rig rig;
  LogCapture log;
  EXPECT_FALSE(rig.watchdog.watchdog_open());
  rig.watchdog.watchdog_keepalive();
  rig.watchdog.watchdog_keepalive();
  EXPECT_EQ(rig.device.calls, (Lines{"open", "write 7 1 zero", "write 7 1 zero"}));
  EXPECT_EQ(log.lines(),
            (Lines{"D watchdog_open opened new - fd = 7, errno = 0", "D watchdog_open already open - fd = 7",
                   "D watchdog_keepalive", "D watchdog_open already open - fd = 7", "D watchdog_keepalive"}));
}

TEST(Watchdog, WithoutDeviceOnlyTheFailedOpenIsLogged) {
  Rig rig;
  rig.device.openResult = -1;
  rig.device.openErrno = ENOENT;
  LogCapture log;
  ErrorPtr refused = rig.watchdog.watchdog_open();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->matches("System", ENOENT));
  ErrorPtr unarmed = rig.watchdog.arm(60);
  EXPECT_TRUE(Error::matches(unarmed, "System", ENOENT)) << "arming reports the open's error";
  rig.watchdog.watchdog_keepalive();
  EXPECT_EQ(rig.device.calls, (Lines{"open", "open", "open"})) << "each use tries again, nothing else";
  Lines once{"D watchdog_open opened new - fd = -1, errno = 2"};
  EXPECT_EQ(log.lines(), (Lines{once[0], once[0], once[0]}));
  EXPECT_EQ(rig.watchdog.fd(), -1);
}

// A refused ioctl, whether for setting or disabling, drops the descriptor, so the next feed has to
// open the device anew.
TEST(Watchdog, AFailedRequestClosesTheDeviceAndTheNextUseReopensIt) {
  struct Case {
    int seconds;
    const char* request;
    const char* error;
  };
  for (const Case& c : {Case{30, "SETTIMEOUT 30", "E watchdog ioctl WDIOC_SETTIMEOUT failed: errno=25"},
                        Case{0, "SETOPTIONS 1", "E watchdog ioctl WDIOC_SETOPTIONS failed: errno=25"}}) {
    SCOPED_TRACE(c.seconds);
    Rig rig;
    rig.device.ioctlErrno = ENOTTY;
    LogCapture log;
    ErrorPtr refused = rig.watchdog.arm(c.seconds);
    EXPECT_TRUE(Error::matches(refused, "System", ENOTTY)) << Error::textOf(refused);
    EXPECT_EQ(rig.watchdog.fd(), -1);
    // A different number from the first open, so a write to the stale descriptor 7 would be
    // noticed. The scripted ioctl error stays in force but doesn't matter, since feeding makes no
    // ioctl.
    rig.device.openResult = 9;
    rig.watchdog.watchdog_keepalive();
    EXPECT_EQ(rig.device.calls, (Lines{"open", "write 7 1 zero", std::string("ioctl 7 ") + c.request, "close 7", "open",
                                       "write 9 1 zero"}));
    EXPECT_EQ(log.lines(), (Lines{"D watchdog_open opened new - fd = 7, errno = 0",
                                  "D watchdog_open already open - fd = 7", "D watchdog_keepalive", c.error,
                                  "D watchdog_open opened new - fd = 9, errno = 0", "D watchdog_keepalive"}));
  }
}

// Only the exact text "T" feeds without arming. Other text counts by its leading number: "45s"
// gives 45, while "off", "t" and "T1" give 0 and so disarm.
TEST(Watchdog, RunModeArgument) {
  struct Case {
    const char* argument;
    bool arms;
    int seconds;
  };
  for (const Case& c :
       {Case{"T", false, 0}, Case{"60", true, 60}, Case{"45s", true, 45}, Case{"0", true, 0}, Case{"-5", true, -5},
        Case{"off", true, 0}, Case{"", true, 0}, Case{" 12", true, 12}, Case{"t", true, 0}, Case{"T1", true, 0}}) {
    SCOPED_TRACE(std::string("argument \"") + c.argument + "\"");
    Rig rig;
    LogCapture log;
    runWatchdogMode(rig.watchdog, c.argument);
    Lines lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The two escaped bytes are a UTF-8 no-break space; a plain space would not match. The hex
    // escape ends at the "w" only because that is no hex digit.
    EXPECT_EQ(lines[0], std::string("D requested:\xC2\xA0watchdog ") + c.argument);
    if (c.arms) {
      std::string request =
          c.seconds > 0 ? "SETTIMEOUT " + std::to_string(c.seconds) : "SETOPTIONS " + std::to_string(WDIOS_DISABLECARD);
      EXPECT_EQ(rig.device.calls, (Lines{"open", "write 7 1 zero", "ioctl 7 " + request}));
    } else {
      EXPECT_EQ(rig.device.calls, (Lines{"open", "write 7 1 zero"})) << "T only feeds";
    }
  }
}

// Calls the ticker by hand, without running the loop, so the due time and tolerance it finds are
// exactly those set here.
TEST(Watchdog, TickerRepeatsEvery20msInPhase) {
  Rig rig;
  MLTimer timer;
  MLTime start = MainLoop::now();
  timer.executionTime = start;
  timer.tolerance = 5;
  rig.watchdog.watchdogTicker(timer, start);
  EXPECT_EQ(rig.device.calls, (Lines{"open", "write 7 1 zero"}));
  EXPECT_TRUE(timer.reinsert);
  EXPECT_EQ(timer.tolerance, 0);
  EXPECT_EQ(timer.executionTime, start + 20 * MilliSecond) << "counted from the previous due time";
  // After a stall the rhythm restarts from now.
  timer.executionTime = start - 10 * Second;
  // Cleared so that the second call has to set it again. Its due time lies 10 s back; adding 20 ms
  // to that would still leave it in the past and cause a burst of catch-up feeds.
  timer.reinsert = false;
  MLTime before = MainLoop::now();
  rig.watchdog.watchdogTicker(timer, before);
  EXPECT_TRUE(timer.reinsert);
  EXPECT_GE(timer.executionTime, before + 20 * MilliSecond);
}

TEST(Watchdog, TickerFeedsOnTheLoopUntilStopped) {
  Rig rig;
  MainLoop& loop = MainLoop::current();
  TimerTicket ticket;
  MLTime start = MainLoop::now();
  rig.watchdog.startTicker(ticket);
  // Looks every millisecond whether six feeds have arrived, then cancels the ticker and ends the
  // run.
  loop.scheduleIn(
      [&](MLTimer& timer, MLTime) {
        if (rig.device.writeTimes.size() >= 6) {
          EXPECT_TRUE(ticket.cancel()) << "the holder still cancels the repeating timer";
          loop.terminate(0);
        } else {
          loop.repeatTimer(timer, MilliSecond);
        }
      },
      MilliSecond);
  loop.run(true);
  ASSERT_GE(rig.device.writeTimes.size(), 6u);
  // Only a lower bound: a late feed passes on a busy machine, an early one fails. The sixth, k =
  // 5, may not come before start + 100 ms.
  for (size_t k = 0; k < rig.device.writeTimes.size(); ++k)
    EXPECT_GE(rig.device.writeTimes[k], start + static_cast<MLTime>(k) * 20 * MilliSecond) << "write " << k;
}

TEST(Watchdog, TickerStartedForALaterTimeFeedsInThatPhase) {
  // The fatal state starts the ticker and the LED on one time base, so their due times meet.
  Rig rig;
  MainLoop& loop = MainLoop::current();
  TimerTicket ticket;
  // Feeds are due 30, 50 and 70 ms from now, so one made at once by startTicker would fail the
  // check for k = 0.
  MLTime first = MainLoop::now() + 30 * MilliSecond;
  rig.watchdog.startTicker(ticket, first);
  loop.scheduleIn(
      [&](MLTimer& timer, MLTime) {
        if (rig.device.writeTimes.size() >= 3) {
          ticket.cancel();
          loop.terminate(0);
        } else {
          loop.repeatTimer(timer, MilliSecond);
        }
      },
      MilliSecond);
  loop.run(true);
  ASSERT_GE(rig.device.writeTimes.size(), 3u);
  for (size_t k = 0; k < rig.device.writeTimes.size(); ++k)
    EXPECT_GE(rig.device.writeTimes[k], first + static_cast<MLTime>(k) * 20 * MilliSecond) << "write " << k;
}
