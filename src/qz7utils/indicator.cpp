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

void IndicatorOutput::startBlinking(MLTime duration, MLTime period, int onPercent) {
  stopPattern();
  onTime_ = period * onPercent / 100;
  offTime_ = period - onTime_;
  MLTime now = MainLoop::now();
  stopTime_ = duration > 0 ? now + duration : 0;
  setActive(true);
  nextState_ = false;
  scheduleTick(now + onTime_);
}

void IndicatorOutput::scheduleTick(MLTime when) {
  tickDue_ = when;
  // The timer does not hold the indicator: destroying the indicator cancels it.
  MainLoop::current().scheduleAt(
      timer_, [this](MLTimer&, MLTime now) { tick(now); }, when);
}

void IndicatorOutput::tick(MLTime now) {
  // The loop has already taken this timer off its list.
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
  scheduleTick(due);
}

} // namespace qz7
