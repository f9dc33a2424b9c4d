// SPDX-License-Identifier: ISC
// Indicator outputs: a status LED held steadily or blinking on the main loop's timers.
#pragma once

#include "digitalio.hpp"
#include "mainloop.hpp"

namespace qz7 {

QZ7_DECLARE_PTR(IndicatorOutput);

class IndicatorOutput : public DigitalIo {
  MLTime onTime_ = 0; ///< 0 = no pattern running
  MLTime offTime_ = 0;
  MLTime stopTime_ = 0; ///< 0 = runs until stopped
  bool nextState_ = false;
  MLTime tickDue_ = Never; ///< due time of the pending (or just running) tick
  TimerTicket timer_;

public:
  IndicatorOutput(const char* pinDescription, bool initialState);
  /// On a pin made elsewhere (a pin kind of the caller's own).
  IndicatorOutput(IOPinPtr pin, bool inverted, bool initialState);
  ~IndicatorOutput() override;

  /// Ends a running pattern; the output keeps its current level.
  void stopPattern();
  void hold(bool state);
  void holdOn() { hold(true); }
  void holdOff() { hold(false); }
  /// Blinks with `period` (µs), `onPercent` of it on, for `duration` (µs; 0 or less: until stopped).
  /// The rhythm counts from `start` (loop time; Never: now): a pattern started together with
  /// another timer's rhythm shares its wake-ups where their due times coincide.
  void startBlinking(MLTime duration, MLTime period, int onPercent, MLTime start = Never);

  MLTime onTime() const { return onTime_; }
  MLTime offTime() const { return offTime_; }
  MLTime stopTime() const { return stopTime_; }
  bool tickPending() const { return timer_ != 0; }
  /// Due time of the pending tick; while a tick runs, the due time of that tick.
  MLTime tickDueTime() const { return tickDue_; }

private:
  void scheduleTick(MLTime when);
  void tick(MLTimer& timer, MLTime now);
};

} // namespace qz7
