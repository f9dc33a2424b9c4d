// SPDX-License-Identifier: ISC
// The hardware watchdog: arming, disarming and feeding /dev/watchdog.
#pragma once

#include "device/paths.hpp"
#include "mainloop.hpp"

#include <memory>
#include <string>
#include <sys/types.h>

namespace qz7 {

/// The calls the watchdog makes on its device node.
class WatchdogDevice {
public:
  virtual ~WatchdogDevice() = default;
  /// Opens for reading and writing: the descriptor, or -1 with errno set.
  virtual int open() = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  /// An ioctl with an int argument; -1 with errno set on failure.
  virtual int ioctl(int fd, unsigned long request, int* argument) = 0;
  virtual void close(int fd) = 0;
};

/// The real device node and system calls.
class SystemWatchdogDevice : public WatchdogDevice {
  std::string path_;

public:
  explicit SystemWatchdogDevice(std::string path = device::sys::watchdog) : path_(std::move(path)) {}
  int open() override;
  ssize_t write(int fd, const void* data, size_t size) override;
  int ioctl(int fd, unsigned long request, int* argument) override;
  void close(int fd) override;
};

/// The watchdog descriptor (-1 until opened) and what is done with it. Opened once and kept
/// open while it works; no magic close character is ever written, so an armed watchdog keeps
/// running after the program has exited.
class Watchdog {
  MainLoop& loop_;
  std::unique_ptr<WatchdogDevice> device_;
  int fd_ = -1;

public:
  /// On /dev/watchdog, fed from `loop`.
  explicit Watchdog(MainLoop& loop);
  Watchdog(MainLoop& loop, std::unique_ptr<WatchdogDevice> device);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  int fd() const { return fd_; }
  /// Opens the device unless it is open already; the open's error when there is no descriptor.
  ErrorPtr watchdog_open();
  /// Writes one zero byte to the (opened) device.
  void watchdog_keepalive();
  /// Feeds, then sets the timeout; `seconds` <= 0 disarms. The open's error, or the request's
  /// (logged at error level); a failed request closes the device, so the next use opens it again.
  ErrorPtr arm(int seconds);
  /// Timer handler: feeds and runs again 20 ms later, in phase.
  void watchdogTicker(MLTimer& timer, MLTime now);
  /// Starts watchdogTicker on the loop, on `ticket`: first due at `first` (loop time; Never: at
  /// once), then in phase with it.
  void startTicker(TimerTicket& ticket, MLTime first = Never);
};

} // namespace qz7
