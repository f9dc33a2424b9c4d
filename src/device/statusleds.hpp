// SPDX-License-Identifier: ISC
// The unit's red and green status LEDs, which show a restart, reset or upgrade under way and
// its outcome.
#pragma once

#include "indicator.hpp"

namespace qz7 {

class StatusLeds {
  // No hardware until the definitions name the LEDs' pins.
  IndicatorOutputPtr red_ = new IndicatorOutput("missing", false);
  IndicatorOutputPtr green_ = new IndicatorOutput("missing", false);

public:
  IndicatorOutput& red() { return *red_; }
  IndicatorOutput& green() { return *green_; }

  /// Puts the LEDs on the pins named (null: that one stays without hardware) and switches both
  /// steadily on.
  void setUp(const char* redPin, const char* greenPin);
  /// Only green lit on success, only red lit otherwise.
  void showOutcome(bool success);
};

} // namespace qz7
