// SPDX-License-Identifier: ISC
// The fatal state of a failed upgrade as far as CPU goes: inside an application (signal pipe
// watched, as in the tool), the watchdog fed every 20 ms and the red LED flashing (100 ms,
// 30 % on, on a pin without hardware), for SECONDS on DEVICE. Prints the number of keepalive writes.
#include "application.hpp"
#include "device/watchdog.hpp"
#include "indicator.hpp"

#include <cstdio>
#include <cstdlib>

using namespace qz7;

namespace {

class CountingDevice : public SystemWatchdogDevice {
public:
  long writes = 0;
  using SystemWatchdogDevice::SystemWatchdogDevice;
  ssize_t write(int fd, const void* data, size_t size) override {
    ++writes;
    return SystemWatchdogDevice::write(fd, data, size);
  }
};

class TickerApp : public Application {
  MLTime duration_;
  CountingDevice* device_;
  Watchdog watchdog_;
  IndicatorOutputPtr red_ = new IndicatorOutput("missing", false);
  TimerTicket ticker_, end_;

public:
  TickerApp(MLTime duration, const char* devicePath)
      : duration_(duration), device_(new CountingDevice(devicePath)),
        watchdog_(mainLoop, std::unique_ptr<WatchdogDevice>(device_)) {}
  void startup() override {
    // As the fatal state starts them: on one time base.
    MLTime start = MainLoop::now();
    red_->startBlinking(-1, 100 * MilliSecond, 30, start);
    watchdog_.startTicker(ticker_, start);
    mainLoop.scheduleIn(
        end_, [this](MLTimer&, MLTime) { exitWith(0); }, duration_);
  }
  long writes() const { return device_->writes; }
};

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SECONDS DEVICE\n", argv[0]);
    return 2;
  }
  globalLogger.setLevel(0);
  globalLogger.setErrorLevel(0, false);
  TickerApp app(atol(argv[1]) * Second, argv[2]);
  int status = app.run();
  printf("writes=%ld\n", app.writes());
  return status;
}
