// The red and green status LEDs while the device restarts, resets or upgrades.
#pragma once

namespace qz7 {

class QZ7maintd;

/// Puts the indicators on the pins PLATFORM_RED_LED and PLATFORM_GREEN_LED name (where they are
/// defined; otherwise they stay without hardware) and switches both steadily on.
void setUpIndicators(QZ7maintd& app);

/// Ends the program showing the outcome: only green lit and status 0 on success, only red lit
/// and status 1 otherwise.
void endWithIndicator(QZ7maintd& app, bool success);

} // namespace qz7
