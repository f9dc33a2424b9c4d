// SPDX-License-Identifier: ISC
#include "indicator.hpp"

namespace qz7 {

IndicatorOutput::IndicatorOutput(const char* pinDescription, bool initialState)
    : DigitalIo(pinDescription, true, initialState) {}

IndicatorOutput::IndicatorOutput(IOPinPtr pin, bool inverted, bool initialState)
    : DigitalIo(std::move(pin), std::string(), true, inverted, initialState) {}

IndicatorOutput::~IndicatorOutput() {
  stopPattern();
}

void IndicatorOutput::stopPattern() {
  timer_.cancel();
  onTime_ = 0;
  offTime_ = 0;
  stopTime_ = 0;
  nextState_ = false;
  tickDue_ = Never;
}

void IndicatorOutput::hold(bool state) {
  stopPattern();
  setActive(state);
}

void IndicatorOutput::startBlinking(MLTime duration, MLTime period, int onPercent, MLTime start) {
  stopPattern();
  onTime_ = period * onPercent / 100;
  offTime_ = period - onTime_;
  MLTime now = start != Never ? start : MainLoop::now();
  stopTime_ = duration > 0 ? now + duration : 0;
  setActive(true);
  nextState_ = false;
  scheduleTick(now + onTime_);
}

void IndicatorOutput::scheduleTick(MLTime when) {
  tickDue_ = when;
  // The timer does not hold the indicator: destroying the indicator cancels it.
  MainLoop::current().scheduleAt(
      timer_, [this](MLTimer& timer, MLTime now) { tick(timer, now); }, when);
}

void IndicatorOutput::tick(MLTimer& timer, MLTime now) {
  // The loop has taken this timer off its list for the call; the ticket stays ours only when
  // the timer goes back in below (the same node: no allocation per tick).
  int32_t ticket = timer_;
  timer_.defuse();
  setActive(nextState_);
  if (stopTime_ != 0 && stopTime_ < now) {
    stopPattern();
    return;
  }
  if (onTime_ == 0) {
    tickDue_ = Never;
    return;
  }
  nextState_ = !nextState_;
  MLTime interval = nextState_ ? offTime_ : onTime_;
  // Counted from the previous due time so the rhythm does not drift; after a stall, from now.
  MLTime due = tickDue_ + interval;
  if (due < now) due = now + interval;
  tickDue_ = due;
  MainLoop::current().repeatTimer(timer, due, 0, atAbsoluteTime);
  timer_ = ticket;
}

} // namespace qz7
