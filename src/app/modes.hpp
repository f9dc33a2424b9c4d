// The run modes: which one a command line selects, and how it starts.
#pragma once

#include "application.hpp"
#include "core/context.hpp"
#include "core/runend.hpp"

namespace qz7 {

struct RunMode {
  /// The option that selects the mode.
  const char* option;
  /// Only an integer value selects it (any value when false).
  bool needsInteger;
  /// Started once the definitions have been loaded (else before: nothing is loaded).
  bool needsDefinitions;
  /// Starts the mode's work, which ends `run`.
  void (*start)(ToolContext& ctx, const CmdLineApp& options, const RunEnd& run);
};

/// The first mode, in precedence order, that the options select. When none does, a mode that
/// loads the definitions and ends with status 1.
const RunMode& selectRunMode(const CmdLineApp& options);

} // namespace qz7
