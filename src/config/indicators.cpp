/*
 * Drives a red and a green indicator: both lit at set-up, then just one at the end, chosen
 * together with the exit status.
 */
#include "config/indicators.hpp"

#include "indicator.hpp"
#include "qz7maintd.hpp"

namespace qz7 {

void setUpIndicators(QZ7maintd& app) {
  std::string pin;
  if (app.definition("PLATFORM_RED_LED", pin)) app.redIndicator() = new IndicatorOutput(pin.c_str(), false);
  if (app.definition("PLATFORM_GREEN_LED", pin))
    app.greenIndicator() = new IndicatorOutput(pin.c_str(), false);
  app.redIndicator()->holdOn();
  app.greenIndicator()->holdOn();
}

void endWithIndicator(QZ7maintd& app, bool success) {
  // Clears both first, since set-up left them lit and only the outcome's may stay on.
  app.redIndicator()->holdOff();
  app.greenIndicator()->holdOff();
  (success ? app.greenIndicator() : app.redIndicator())->holdOn();
  app.exitWith(success ? 0 : 1);
}

} // namespace qz7
