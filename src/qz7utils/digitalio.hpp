// SPDX-License-Identifier: ISC
// Digital pins: one bit that can be written and read, named by a short pin description
// ("/gpio.17", "led.status", "demo.red", "missing").
#pragma once

#include "qz7obj.hpp"

#include <string>

namespace qz7 {

QZ7_DECLARE_PTR(IOPin);
QZ7_DECLARE_PTR(DigitalIo);

/// One physical digital signal.
class IOPin : public QZ7Obj {
public:
  virtual bool readLevel() = 0;
  virtual void writeLevel(bool level) = 0;
};

/// No hardware at all: remembers what was written.
class MissingPin : public IOPin {
  bool level_;

public:
  explicit MissingPin(bool initialLevel = false) : level_(initialLevel) {}
  bool readLevel() override { return level_; }
  void writeLevel(bool level) override { level_ = level; }
};

/// A line of the kernel's sysfs GPIO class. The value file stays open for the pin's lifetime;
/// a pin whose files cannot be opened logs once and then ignores writes.
class GpioPin : public IOPin {
  int gpioNo_;
  bool output_;
  bool pinState_;
  int valueFd_ = -1;

public:
  GpioPin(int gpioNo, bool output, bool initialLevel);
  ~GpioPin() override;
  bool readLevel() override;
  void writeLevel(bool level) override;

  int gpioNo() const { return gpioNo_; }
  bool isOutput() const { return output_; }
  bool hasValueFile() const { return valueFd_ >= 0; }
};

/// A kernel LED (sysfs LED class), switched through its brightness file.
class GpioLedPin : public IOPin {
  std::string ledName_;
  bool ledState_;
  int brightnessFd_ = -1;

public:
  GpioLedPin(const std::string& ledName, bool initialLevel);
  ~GpioLedPin() override;
  bool readLevel() override { return ledState_; }
  void writeLevel(bool level) override;

  const std::string& ledName() const { return ledName_; }
  /// The brightness file this pin uses: a name starting with a digit n means the LED "led<n>".
  static std::string brightnessPath(const std::string& ledName);
  bool hasBrightnessFile() const { return brightnessFd_ >= 0; }
};

/// A pin that only exists in the log (alert level, so it shows at any log level that shows anything).
class SimPin : public IOPin {
  std::string name_;
  bool output_;
  bool level_;

public:
  SimPin(const std::string& name, bool output, bool initialLevel);
  bool readLevel() override { return level_; }
  void writeLevel(bool level) override;

  const std::string& name() const { return name_; }
  bool isOutput() const { return output_; }
};

/// A parsed pin description: prefix characters, then "bus.pin" or "bus.device.pin".
struct PinDescription {
  enum Kind { missing, gpio, led, simulated };
  Kind kind = missing;
  bool inverted = false;
  int pull = -1;    ///< -1 not specified, 1 pull-up, 0 pull-down
  std::string name; ///< the description without its prefix characters
  std::string bus;
  std::string device; ///< accepted, not used by any pin kind
  std::string pin;

  static PinDescription parse(const std::string& description);
};

/// A named digital signal in logical terms: logical level = pin level XOR inverted.
class DigitalIo : public QZ7Obj {
protected:
  IOPinPtr ioPin_;
  std::string name_;
  bool output_;
  bool inverted_;
  int pull_;

public:
  /// The pin starts at the physical level for `initialState`.
  DigitalIo(const char* pinDescription, bool output, bool initialState);
  /// Wraps a pin made elsewhere (a pin kind of the caller's own) and sets it to `initialState` at once.
  DigitalIo(IOPinPtr pin, const std::string& name, bool output, bool inverted, bool initialState);

  bool isActive();
  void setActive(bool state);

  const IOPinPtr& pin() const { return ioPin_; }
  const std::string& name() const { return name_; }
  bool isOutput() const { return output_; }
  bool isInverted() const { return inverted_; }
  int pull() const { return pull_; }
};

} // namespace qz7
