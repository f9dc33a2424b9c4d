// SPDX-License-Identifier: ISC
// The tool's command line: its options, which run mode they select, and how the mode starts.
// A new mode is a row in each of the two tables here.
#pragma once

#include "cmdline.hpp"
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
  void (*start)(ToolContext& ctx, const CommandLine& options, const RunEnd& run);
};

/// The first mode, in precedence order, that the options select. When none does, a mode that
/// loads the definitions and ends with status 1.
const RunMode& selectRunMode(const CommandLine& options);

/// The tool's command-line options, in the order the usage text lists them.
extern const OptionDescriptor toolOptions[];
extern const char* const toolSynopsis;
/// A command line of the tool's options, not parsed yet.
CommandLine toolCommandLine();

} // namespace qz7
