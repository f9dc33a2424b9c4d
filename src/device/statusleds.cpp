// SPDX-License-Identifier: ISC
#include "device/statusleds.hpp"

namespace qz7 {

void StatusLeds::setUp(const char* redPin, const char* greenPin) {
  if (redPin) red_ = new IndicatorOutput(redPin, false);
  if (greenPin) green_ = new IndicatorOutput(greenPin, false);
  red_->holdOn();
  green_->holdOn();
}

void StatusLeds::showOutcome(bool success) {
  red_->holdOff();
  green_->holdOff();
  (success ? green_ : red_)->holdOn();
}

} // namespace qz7
