// SPDX-License-Identifier: ISC
// The update check: asks the server, optionally lets the update script probe the unit, keeps
// the notification state under /flash and answers in JSON.
#pragma once

#include "core/jsongateway.hpp"
#include "update/server.hpp"

namespace qz7 {

struct UpdateCheck {
  /// Started by the nightly check (told to the server).
  bool autocheck = false;
  /// The download of a probing script shows its progress line (where ProgressLine::wanted()).
  bool showProgress = false;
};

/// The --checkforupdate run mode and the work of "updateinfo": the answer line through `reply`,
/// or, when the check fails, the end of the program with status 1 and no answer.
void checkForUpdate(ToolContext& ctx, const UpdateCheck& check, JsonReply reply);

/// The answer line of a check: the offer, or {"error":{"code":204,"message":"no new version"}}.
JsonObjectPtr checkAnswer(const UpdateInfo& info);

/// "updateinfo": marks the web UI's check (allowing the upgrade), then checks.
void updateInfoCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);
/// "autocheck": with "enabled" switches the nightly check, without it reports the state.
void autoCheckCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

} // namespace qz7
