// SPDX-License-Identifier: ISC
// Runs the vendor's downloaded update script (/tmp/qz7uds.sh) in one of its phases, with the
// facts about the unit and the pending firmware in QZ7_* environment variables.
#pragma once

#include "core/context.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qz7 {

/// One run of the script.
struct ScriptRun {
  uint64_t fwkey = 0;
  /// The pending update as the upgrade's check found it; both empty for the check's probe.
  std::string version;
  std::string feed;
  /// The phase argument; null: none (the all-in-one upgrade).
  const char* phase = nullptr;
  /// The final phase: the process becomes the script.
  bool replaceProcess = false;
};

using ScriptCallback = std::function<void(ErrorPtr error)>;

/// The script's environment: `inherited` without any QZ7_* variable of the twelve names, then
/// the twelve in their fixed order.
std::vector<std::string> updateScriptEnvironment(const Definitions& defs, const ScriptRun& run, char** inherited);

/// How long a check or an upgrade waits for another's run of the script: longer than an upgrade's
/// download, phases and final phase take on a slow line.
constexpr MLTime updateScriptLockWait = 10 * 60 * Second;

/// Takes the update script lock (device/scriptlock.hpp); `locked` runs once it is held (at once
/// when this process holds it already), or with an error after updateScriptLockWait or when no
/// lock file can be had. Waiting is a retry on the loop, so signals still end the process.
void lockUpdateScript(ToolContext& ctx, std::function<void(ErrorPtr error)> locked);

/// Child mode: `done` gets no error for exit status 0, else the ExecError (a signal counts as
/// 128 + its number) or the start failure. Replace-process mode: does not return on success;
/// `done` only hears of a failed execve.
void runUpdateScript(ToolContext& ctx, const ScriptRun& run, ScriptCallback done);

} // namespace qz7
