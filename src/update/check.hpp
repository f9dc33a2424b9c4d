// The update check: asks the server, optionally lets the update script probe the unit, keeps
// the notification state under /flash and answers in JSON.
#pragma once

#include "jsongateway.hpp"
#include "qz7maintd.hpp"
#include "update/server.hpp"

namespace qz7 {

/// The --checkforupdate run mode and the work of "updateinfo". Ends the program: status 1
/// without an answer when the check fails, else 0 after the answer line.
void checkForUpdate(QZ7maintd_int& app, bool autocheck);

/// The answer line of a check: the offer, or {"error":{"code":204,"message":"no new version"}}.
JsonObjectPtr checkAnswer(const UpdateInfo& info);

/// "updateinfo": marks the web UI's check (allowing the upgrade), then checks; answers later.
ErrorPtr updateInfoCommand(QZ7maintd_int& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                           JsonObjectPtr& answer);
/// "autocheck": with "enabled" switches the nightly check, without it reports the state.
ErrorPtr autoCheckCommand(QZ7maintd_int& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                          JsonObjectPtr& answer);

} // namespace qz7
