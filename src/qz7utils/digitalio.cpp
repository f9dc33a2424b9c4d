// SPDX-License-Identifier: ISC
#include "digitalio.hpp"

#include "logger.hpp"
#include "strings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qz7 {

// Drives single-bit pins through sysfs files or, for simulated pins, the log.
// PinDescription::parse() splits a text into prefixes, bus and pin; DigitalIo picks the pin class
// from it and converts between logical and physical level. The pin classes know only physical
// levels, so inversion happens in DigitalIo alone. Failures to open or write a file never reach
// the caller: the pin falls back to a remembered level.
static const char* const gpioClassDir = "/sys/class/gpio";
static const char* const ledClassDir = "/sys/class/leds";

// One character per write, no seek: sysfs attributes take each write as a whole new value.
// Errors are ignored on purpose; a pin never fails its user.
static void writeLevelChar(int fd, bool level) {
  ssize_t written = write(fd, level ? "1" : "0", 1);
  (void)written;
}

static const char* levelText(bool level) {
  return level ? "HI" : "LO";
}

// ---- GpioPin

GpioPin::GpioPin(int gpioNo, bool output, bool initialLevel)
    : gpioNo_(gpioNo), output_(output), pinState_(initialLevel) {
  std::string path = stringFormat("%s/export", gpioClassDir);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  // Returning here leaves valueFd_ at -1, which makes readLevel() give the initial level and
  // writeLevel() do nothing.
  if (fd < 0) {
    LOG(LOG_ERR, "Cannot open GPIO export file %s: %s", path.c_str(), strerror(errno));
    return;
  }
  std::string number = stringFormat("%d", gpioNo);
  // Not fatal: the kernel refuses to export a line twice, but the files of an exported line are
  // there to be used.
  if (write(fd, number.data(), number.size()) < 0) {
    LOG(LOG_WARNING, "Cannot write '%s' to GPIO export file %s: %s, probably already exported", number.c_str(),
        path.c_str(), strerror(errno));
  }
  close(fd);

  std::string gpioDir = stringFormat("%s/gpio%d", gpioClassDir, gpioNo);
  path = gpioDir + "/direction";
  fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    LOG(LOG_ERR, "Cannot open GPIO direction file %s: %s", path.c_str(), strerror(errno));
    return;
  }
  // "high"/"low" switch to output and set the level in one step, so the line never glitches.
  const char* direction = !output ? "in" : (initialLevel ? "high" : "low");
  if (write(fd, direction, strlen(direction)) < 0) {
    LOG(LOG_WARNING, "Cannot write '%s' to GPIO direction file %s: %s", direction, path.c_str(), strerror(errno));
  }
  close(fd);

  path = gpioDir + "/value";
  valueFd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (valueFd_ < 0) LOG(LOG_ERR, "Cannot open GPIO value file %s: %s", path.c_str(), strerror(errno));
}

GpioPin::~GpioPin() {
  if (valueFd_ >= 0) close(valueFd_);
}

bool GpioPin::readLevel() {
  // An output reports the level last written, without asking the kernel.
  if (output_ || valueFd_ < 0) return pinState_;
  char c;
  // Reading at offset 0 each time fetches the current value; a plain read() would continue behind
  // the previous one. If it fails, an input reports its initial level, as writeLevel() never
  // changes pinState_ for inputs.
  if (pread(valueFd_, &c, 1, 0) != 1) return pinState_;
  return c != '0';
}

void GpioPin::writeLevel(bool level) {
  if (!output_ || valueFd_ < 0) return;
  pinState_ = level;
  writeLevelChar(valueFd_, level);
}

// ---- GpioLedPin

std::string GpioLedPin::brightnessPath(const std::string& ledName) {
  // "0" gives /sys/class/leds/led0/brightness, "status" gives /sys/class/leds/status/brightness.
  bool numbered = !ledName.empty() && ledName[0] >= '0' && ledName[0] <= '9';
  return stringFormat(numbered ? "%s/led%s/brightness" : "%s/%s/brightness", ledClassDir, ledName.c_str());
}

GpioLedPin::GpioLedPin(const std::string& ledName, bool initialLevel) : ledName_(ledName), ledState_(initialLevel) {
  std::string path = brightnessPath(ledName);
  brightnessFd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (brightnessFd_ < 0) {
    LOG(LOG_ERR, "Cannot open LED brightness file %s: %s", path.c_str(), strerror(errno));
    return;
  }
  writeLevelChar(brightnessFd_, initialLevel);
}

GpioLedPin::~GpioLedPin() {
  if (brightnessFd_ >= 0) close(brightnessFd_);
}

void GpioLedPin::writeLevel(bool level) {
  // Without the file ledState_ keeps its initial value, so readLevel() does not follow later
  // writes.
  if (brightnessFd_ < 0) return;
  ledState_ = level;
  writeLevelChar(brightnessFd_, level);
}

// ---- SimPin

SimPin::SimPin(const std::string& name, bool output, bool initialLevel)
    : name_(name), output_(output), level_(initialLevel) {
  LOG(LOG_ALERT, "Initialized SimPin \"%s\" as %s with initial state %s", name_.c_str(), output ? "output" : "input",
      levelText(initialLevel));
}

void SimPin::writeLevel(bool level) {
  // Only changes are logged; writing the same level again is silent.
  if (!output_ || level == level_) return;
  level_ = level;
  LOG(LOG_ALERT, ">>> SimPin \"%s\" set to %s", name_.c_str(), levelText(level));
}

// ---- pin descriptions

PinDescription PinDescription::parse(const std::string& description) {
  PinDescription desc;
  size_t i = 0;
  // Prefixes may come in any order and number. A second '/' does not cancel the first, and the
  // last of '+' and '-' wins: "/+gpio.17" gives inverted, pull 1 and the name "gpio.17".
  for (; i < description.size(); ++i) {
    char c = description[i];
    if (c == '/') {
      desc.inverted = true;
    } else if (c == '+') {
      desc.pull = 1;
    } else if (c == '-') {
      desc.pull = 0;
    } else {
      break;
    }
  }
  desc.name = description.substr(i);
  // Leaves kind at missing and bus empty, but keeps the prefixes, so "/missing" is still inverted.
  if (desc.name.empty() || desc.name == "missing") return desc;
  size_t dot = desc.name.find('.');
  desc.bus = desc.name.substr(0, dot);
  if (dot != std::string::npos) {
    desc.pin = desc.name.substr(dot + 1);
    size_t deviceDot = desc.pin.find('.');
    // Only the first two dots split: "a.b.c.d" gives bus "a", device "b" and pin "c.d".
    if (deviceDot != std::string::npos) {
      desc.device = desc.pin.substr(0, deviceDot);
      desc.pin.erase(0, deviceDot + 1);
    }
  }
  if (desc.bus == "gpio") {
    desc.kind = gpio;
  } else if (desc.bus == "led") {
    desc.kind = led;
  } else {
    // Any other bus name is accepted, also one without a dot, such as "demo".
    desc.kind = simulated;
  }
  return desc;
}

// ---- DigitalIo

DigitalIo::DigitalIo(const char* pinDescription, bool output, bool initialState) : output_(output) {
  PinDescription desc = PinDescription::parse(pinDescription ? pinDescription : "");
  name_ = desc.name;
  inverted_ = desc.inverted;
  pull_ = desc.pull; // none of the pin kinds has a pull to set
  // For booleans != is XOR: "/gpio.17" with initialState false starts at the physical level true,
  // so an output gets "high" as its direction.
  bool level = initialState != inverted_;
  switch (desc.kind) {
  case PinDescription::gpio:
    ioPin_ = new GpioPin(atoi(desc.pin.c_str()), output, level);
    break;
  case PinDescription::led:
    ioPin_ = new GpioLedPin(desc.pin, level);
    break;
  case PinDescription::simulated:
    ioPin_ = new SimPin(desc.name, output, level);
    break;
  case PinDescription::missing:
    ioPin_ = new MissingPin(level);
    break;
  }
}

// A null pin is replaced by a MissingPin, so the other methods can use ioPin_ without a test.
DigitalIo::DigitalIo(IOPinPtr pin, const std::string& name, bool output, bool inverted, bool initialState)
    : ioPin_(pin ? pin : IOPinPtr(new MissingPin)), name_(name), output_(output), inverted_(inverted), pull_(-1) {
  ioPin_->writeLevel(initialState != inverted_);
}

bool DigitalIo::isActive() {
  return ioPin_->readLevel() != inverted_;
}

// output_ is not checked here; ignoring writes to an input is left to the pin class.
void DigitalIo::setActive(bool state) {
  ioPin_->writeLevel(state != inverted_);
}

} // namespace qz7
