// SPDX-License-Identifier: ISC
#include "digitalio.hpp"
#include "logcapture.hpp"
#include "logger.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <vector>

using namespace qz7;
using testlog::LogCapture;

namespace {

// Parses pin descriptions into their parts, builds DigitalIo objects on GPIO, LED, simulated and
// missing pins, and compares logical states, physical levels and log lines with what is expected.
// One case table drives both the parser test and the construction test. Log comparisons need a
// LogCapture that exists before the pin is built, because construction already logs. Where a test
// would build GPIO or LED pins, it first looks for the sysfs class directories and leaves those
// pins out if they exist.
bool pathExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

using Lines = std::vector<std::string>;

// desc is the input; the other fields are what parsing it must give.
struct SpecCase {
  const char* desc;
  PinDescription::Kind kind;
  const char* name;
  bool inverted;
  // -1 when the description has neither + nor -, otherwise 1 for + and 0 for -.
  int pull;
  // The middle part of a three-part name, such as x in "gpio.x.5"; empty when there are only two
  // parts or one.
  const char* device;
  const char* pin; // GPIO number text, LED name or empty
};

// Prefix characters may be mixed and are dropped from the name: "/+/gpio.4" gives the name
// "gpio.4", inverted, with pull 1. The part before the first dot selects the kind, and an unknown
// one such as "gpi0" gives a simulated pin. "missing" counts only when it stands alone, so
// "missing.1" is simulated too.
const SpecCase specCases[] = {
    {"gpio.17", PinDescription::gpio, "gpio.17", false, -1, "", "17"},
    {"/gpio.17", PinDescription::gpio, "gpio.17", true, -1, "", "17"},
    {"//gpio.4", PinDescription::gpio, "gpio.4", true, -1, "", "4"}, // repeating "/" does not undo it
    {"+-gpio.4", PinDescription::gpio, "gpio.4", false, 0, "", "4"}, // last of + and - wins
    {"-+gpio.4", PinDescription::gpio, "gpio.4", false, 1, "", "4"},
    {"/+/gpio.4", PinDescription::gpio, "gpio.4", true, 1, "", "4"},
    {"gpio", PinDescription::gpio, "gpio", false, -1, "", ""},
    {"gpio.x.5", PinDescription::gpio, "gpio.x.5", false, -1, "x", "5"},
    {"gpio.abc", PinDescription::gpio, "gpio.abc", false, -1, "", "abc"},
    {"led.1", PinDescription::led, "led.1", false, -1, "", "1"},
    {"led.green", PinDescription::led, "led.green", false, -1, "", "green"},
    {"/led.board.status", PinDescription::led, "led.board.status", true, -1, "board", "status"},
    {"demo.red", PinDescription::simulated, "demo.red", false, -1, "", "red"},
    {"/sim", PinDescription::simulated, "sim", true, -1, "", ""},
    {"gpi0.4", PinDescription::simulated, "gpi0.4", false, -1, "", "4"},
    {"missing", PinDescription::missing, "missing", false, -1, "", ""},
    {"/missing", PinDescription::missing, "missing", true, -1, "", ""},
    {"", PinDescription::missing, "", false, -1, "", ""},
    {"/+", PinDescription::missing, "", true, 1, "", ""},
    {"missing.1", PinDescription::simulated, "missing.1", false, -1, "", "1"},
};

} // namespace

TEST(PinDescription, Parsing) {
  for (const auto& c : specCases) {
    // All cases share the same check lines, so the trace tells which description failed.
    SCOPED_TRACE(std::string("desc \"") + c.desc + "\"");
    PinDescription desc = PinDescription::parse(c.desc);
    EXPECT_EQ(desc.kind, c.kind);
    EXPECT_EQ(desc.name, c.name);
    EXPECT_EQ(desc.inverted, c.inverted);
    EXPECT_EQ(desc.pull, c.pull);
    EXPECT_EQ(desc.device, c.device);
    EXPECT_EQ(desc.pin, c.pin);
  }
}

// The pin kind, its number or name, and the logical-to-physical mapping of the initial state.
// GPIO and LED pins touch the device's sysfs, so they are only built where it is absent.
TEST(DigitalIo, PinKindsFromDescriptions) {
  // If either class directory exists, both the GPIO and the LED cases are skipped.
  bool sysfsFree = !pathExists("/sys/class/gpio") && !pathExists("/sys/class/leds");
  for (const auto& c : specCases) {
    SCOPED_TRACE(std::string("desc \"") + c.desc + "\"");
    if (!sysfsFree && (c.kind == PinDescription::gpio || c.kind == PinDescription::led)) continue;
    for (bool initial : {false, true}) {
      LogCapture log; // SimPins log at alert level; keep the test output clean
      DigitalIoPtr io = new DigitalIo(c.desc, true, initial);
      EXPECT_EQ(io->name(), c.name);
      EXPECT_EQ(io->isInverted(), c.inverted);
      EXPECT_EQ(io->pull(), c.pull);
      EXPECT_TRUE(io->isOutput());
      // Fatal, because the pin pointer is dereferenced below.
      ASSERT_TRUE(io->pin());
      IOPin* pin = io->pin().get();
      // dynamic_cast yields null for any other pin class, so each branch proves which class was
      // built from the description.
      switch (c.kind) {
      case PinDescription::gpio: {
        auto gpio = dynamic_cast<GpioPin*>(pin);
        ASSERT_NE(gpio, nullptr);
        // atoi returns 0 for text without a leading number, so "gpio" and "gpio.abc" are both
        // expected as GPIO 0.
        EXPECT_EQ(gpio->gpioNo(), atoi(c.pin));
        EXPECT_TRUE(gpio->isOutput());
        break;
      }
      case PinDescription::led: {
        auto led = dynamic_cast<GpioLedPin*>(pin);
        ASSERT_NE(led, nullptr);
        EXPECT_EQ(led->ledName(), c.pin);
        break;
      }
      case PinDescription::simulated: {
        auto sim = dynamic_cast<SimPin*>(pin);
        ASSERT_NE(sim, nullptr);
        EXPECT_EQ(sim->name(), c.name) << "a simulated pin is named by the whole name";
        break;
      }
      case PinDescription::missing:
        EXPECT_NE(dynamic_cast<MissingPin*>(pin), nullptr);
        break;
      }
      // A pin without files reports its cached level, which is the physical initial level.
      EXPECT_EQ(pin->readLevel(), initial != c.inverted);
      // The inversion is undone when reading back: "/sim" with initial false holds a high pin, yet
      // the logical state is inactive.
      EXPECT_EQ(io->isActive(), initial);
    }
  }
}

TEST(DigitalIo, NumberedLedNamesGetTheLedPrefix) {
  EXPECT_EQ(GpioLedPin::brightnessPath("1"), "/sys/class/leds/led1/brightness");
  EXPECT_EQ(GpioLedPin::brightnessPath("12"), "/sys/class/leds/led12/brightness");
  EXPECT_EQ(GpioLedPin::brightnessPath("green"), "/sys/class/leds/green/brightness");
  // A digit at the end is not enough for the prefix; "g1" begins with a letter and stays as it is.
  EXPECT_EQ(GpioLedPin::brightnessPath("g1"), "/sys/class/leds/g1/brightness");
}

TEST(DigitalIo, InvertedOutputDrivesThePinTheOtherWay) {
  LogCapture log;
  DigitalIoPtr io = new DigitalIo("/demo.x", true, false);
  EXPECT_TRUE(io->pin()->readLevel()) << "logical off on an inverted output is a high pin";
  EXPECT_FALSE(io->isActive());
  // Logical on must pull the inverted pin low, which is the "set to LO" line in the log.
  io->setActive(true);
  EXPECT_FALSE(io->pin()->readLevel());
  EXPECT_TRUE(io->isActive());
  io->setActive(false);
  // The level after the last setActive(false) is checked only through the final HI line here.
  EXPECT_EQ(log.lines(), (Lines{"! Initialized SimPin \"demo.x\" as output with initial state HI",
                                "! >>> SimPin \"demo.x\" set to LO", "! >>> SimPin \"demo.x\" set to HI"}));
}

TEST(DigitalIo, WrappedPinStartsAtTheInitialState) {
  // The pin starts low. The wrapper is inverted and initially off, so its constructor has to drive
  // the pin high.
  IOPinPtr pin = new MissingPin(false);
  DigitalIoPtr io = new DigitalIo(pin, "own", true, true, false);
  EXPECT_TRUE(pin->readLevel());
  EXPECT_FALSE(io->isActive());
  EXPECT_EQ(io->name(), "own");
  // No description was parsed, so there is no pull setting to report.
  EXPECT_EQ(io->pull(), -1);
}

TEST(SimPin, LogsOnlyChanges) {
  LogCapture log;
  IOPinPtr out = new SimPin("demo.red", true, false);
  // Four writes leave two log lines: this one repeats the initial level, and the second write of
  // true repeats the level already set.
  out->writeLevel(false);
  out->writeLevel(true);
  out->writeLevel(true);
  out->writeLevel(false);
  EXPECT_FALSE(out->readLevel());
  IOPinPtr in = new SimPin("demo.in", false, true);
  in->writeLevel(false); // inputs are not driven
  EXPECT_TRUE(in->readLevel());
  EXPECT_EQ(log.lines(), (Lines{"! Initialized SimPin \"demo.red\" as output with initial state LO",
                                "! >>> SimPin \"demo.red\" set to HI", "! >>> SimPin \"demo.red\" set to LO",
                                "! Initialized SimPin \"demo.in\" as input with initial state HI"}));
}

TEST(SysfsPins, WithoutGpioClassTheExportErrorIsLoggedOnceAndWritesAreIgnored) {
  // With a real GPIO class, building the pin would export a line on the machine that runs the
  // test.
  if (pathExists("/sys/class/gpio")) GTEST_SKIP() << "this machine has a GPIO class; not touching it";
  LogCapture log;
  {
    // Inverted and initially off gives a cached level of high, which the two ignored writes below
    // must not change.
    DigitalIoPtr io = new DigitalIo("/gpio.4", true, false);
    // The raw pointer is valid only while io keeps the pin alive, so it stays inside this block.
    auto gpio = dynamic_cast<GpioPin*>(io->pin().get());
    ASSERT_NE(gpio, nullptr);
    EXPECT_FALSE(gpio->hasValueFile());
    io->setActive(true);
    io->setActive(false);
    EXPECT_TRUE(gpio->readLevel()) << "the cached initial level stays";
  }
  // Compared after the block, so that anything logged while the pin is destroyed would show up as
  // an extra line.
  EXPECT_EQ(log.lines(), (Lines{"E Cannot open GPIO export file /sys/class/gpio/export: No such file or directory"}));
}

TEST(SysfsPins, WithoutLedClassTheOpenErrorIsLoggedOnceAndWritesAreIgnored) {
  if (pathExists("/sys/class/leds")) GTEST_SKIP() << "this machine has an LED class; not touching it";
  LogCapture log;
  {
    DigitalIoPtr io = new DigitalIo("led.1", true, true);
    auto led = dynamic_cast<GpioLedPin*>(io->pin().get());
    ASSERT_NE(led, nullptr);
    EXPECT_FALSE(led->hasBrightnessFile());
    // Without a brightness file the write is dropped and the cached level stays high, so the
    // output still reports active.
    io->setActive(false);
    EXPECT_TRUE(io->isActive());
  }
  EXPECT_EQ(log.lines(),
            (Lines{"E Cannot open LED brightness file /sys/class/leds/led1/brightness: No such file or directory"}));
}
