// Runs the vendor's downloaded update script (/tmp/qz7uds.sh) in one of its phases, with the
// facts about the unit and the pending firmware in QZ7_* environment variables.
#pragma once

#include "qz7maintd.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qz7 {

using ScriptCallback = std::function<void(ErrorPtr error)>;

/// The script's environment: ours without any QZ7_* variable of the twelve names, then the
/// twelve in their fixed order.
std::vector<std::string> updateScriptEnvironment(QZ7maintd_int& app, uint64_t fwkey, char** inherited);

/// The script and the probe result file have fixed names: a second process (cron's check beside
/// the web UI's, or beside an upgrade) would replace the script between another's verification
/// and its run. Whoever writes, downloads or runs them takes this lock first; `locked` runs once
/// it is held (at once when this process holds it already). It is held until the process ends
/// or becomes the script. Waiting is a retry on the loop, so signals still end the process.
void lockUpdateScript(QZ7maintd_int& app, std::function<void()> locked);

/// Child mode: `done` gets no error for exit status 0, else the ExecError (a signal counts as
/// 128 + its number) or the start failure. Replace-process mode: does not return on success;
/// `done` only hears of a failed execve. `phase` null: no argument.
void runUpdateScript(QZ7maintd_int& app, ScriptCallback done, uint64_t fwkey, bool replaceProcess, const char* phase);

} // namespace qz7
