// SPDX-License-Identifier: ISC
// How a run ends. The application makes one for the run mode it starts (and the JSON gateway's
// reply is one); the families end their work through it and never through the process itself.
#pragma once

#include "application.hpp"
#include "qz7obj.hpp"

namespace qz7 {

/// Exactly one ending, exactly once. A copy is the same end, so it can travel in the callbacks
/// of deferred work. The first ending counts; a second one is a fault of the caller and is
/// logged and ignored.
class RunEnd {
public:
  explicit RunEnd(Application& app);

  /// The program ends with `status` once the loop returns.
  void end(int status) const;
  /// Status 1 with the error's description (on stderr when logging is off); 0 for no error.
  void endWithError(ErrorPtr error) const;

  bool completed() const;

protected:
  struct State : public QZ7Obj {
    Application& app;
    bool completed = false;
    /// What ends ("run", "JSON command"), for the log lines of a second ending.
    const char* what = "run";
    /// A JSON command's caller waits for its line: dropped without an ending while the program
    /// still runs, the run ends with status 1 instead of hanging.
    bool mustComplete = false;
    explicit State(Application& a) : app(a) {}
    ~State() override;
  };
  Ptr<State> state_;

  /// True for the first ending (which the caller then carries out), false for any later one.
  bool complete(const char* how) const;
};

} // namespace qz7
