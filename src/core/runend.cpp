// SPDX-License-Identifier: ISC
#include "core/runend.hpp"

namespace qz7 {

RunEnd::State::~State() {
  if (!mustComplete || completed || app.loop().isTerminated()) return;
  OLOG(app, LOG_CRIT, "%s ended without an answer", what);
  app.exitWith(1);
}

RunEnd::RunEnd(Application& app) : state_(new State(app)) {}

bool RunEnd::completed() const {
  return state_->completed;
}

bool RunEnd::complete(const char* how) const {
  if (state_->completed) {
    OLOG(state_->app, LOG_ERR, "%s completed twice (%s ignored)", state_->what, how);
    return false;
  }
  state_->completed = true;
  return true;
}

void RunEnd::end(int status) const {
  if (complete("end")) state_->app.exitWith(status);
}

void RunEnd::endWithError(ErrorPtr error) const {
  if (complete("end")) state_->app.exitWithError(std::move(error));
}

} // namespace qz7
