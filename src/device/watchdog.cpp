// SPDX-License-Identifier: ISC
#include "device/watchdog.hpp"

#include "logger.hpp"
#include "strings.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qz7 {

static constexpr MLTime tickerInterval = 20 * MilliSecond;

int SystemWatchdogDevice::open() {
  return ::open(path_.c_str(), O_RDWR);
}

ssize_t SystemWatchdogDevice::write(int fd, const void* data, size_t size) {
  return ::write(fd, data, size);
}

int SystemWatchdogDevice::ioctl(int fd, unsigned long request, int* argument) {
  return ::ioctl(fd, request, argument);
}

void SystemWatchdogDevice::close(int fd) {
  ::close(fd);
}

Watchdog::Watchdog(MainLoop& loop) : loop_(loop), device_(new SystemWatchdogDevice) {}

Watchdog::Watchdog(MainLoop& loop, std::unique_ptr<WatchdogDevice> device) : loop_(loop), device_(std::move(device)) {}

ErrorPtr Watchdog::watchdog_open() {
  int err = 0;
  if (fd_ == -1) {
    // errno is reported even on success: start from 0 so a stale value from earlier is not shown.
    errno = 0;
    fd_ = device_->open();
    err = errno;
    LOG(LOG_DEBUG, "watchdog_open opened new - fd = %d, errno = %d", fd_, err);
  } else {
    LOG(LOG_DEBUG, "watchdog_open already open - fd = %d", fd_);
  }
  if (fd_ >= 0) return ErrorPtr();
  return SysError::fromCode(err != 0 ? err : EBADF, "cannot open the watchdog: ");
}

void Watchdog::watchdog_keepalive() {
  if (!Error::isOK(watchdog_open())) return;
  static const char zero = 0;
  ssize_t written = device_->write(fd_, &zero, 1); // a missed feed shows when the watchdog fires
  (void)written;
  LOG(LOG_DEBUG, "watchdog_keepalive");
}

ErrorPtr Watchdog::arm(int seconds) {
  ErrorPtr opened = watchdog_open();
  if (!Error::isOK(opened)) return opened;
  watchdog_keepalive();
  const char* request;
  int argument;
  unsigned long code;
  if (seconds <= 0) {
    request = "WDIOC_SETOPTIONS";
    code = WDIOC_SETOPTIONS;
    argument = WDIOS_DISABLECARD;
  } else {
    request = "WDIOC_SETTIMEOUT";
    code = WDIOC_SETTIMEOUT;
    argument = seconds; // the driver may round it; the request is what gets logged
  }
  if (device_->ioctl(fd_, code, &argument) < 0) {
    int err = errno;
    LOG(LOG_ERR, "watchdog ioctl %s failed: errno=%d", request, err);
    device_->close(fd_);
    fd_ = -1;
    return SysError::fromCode(err != 0 ? err : EIO, stringFormat("watchdog ioctl %s failed: ", request).c_str());
  }
  if (seconds <= 0) {
    LOG(LOG_NOTICE, "Watchdog disabled");
  } else {
    LOG(LOG_NOTICE, "Watchdog armed and set to timeout in %d seconds", seconds);
  }
  return ErrorPtr();
}

void Watchdog::watchdogTicker(MLTimer& timer, MLTime now) {
  (void)now;
  watchdog_keepalive();
  loop_.repeatTimer(timer, tickerInterval, 0, keepPhaseOrRestart);
}

void Watchdog::startTicker(TimerTicket& ticket, MLTime first) {
  loop_.scheduleAt(
      ticket, [this](MLTimer& timer, MLTime now) { watchdogTicker(timer, now); },
      first != Never ? first : MainLoop::now());
}

} // namespace qz7
