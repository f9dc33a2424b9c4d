// SPDX-License-Identifier: ISC
// "setpassword" and "userlevel": the web UI's administrator password and its user level.
#pragma once

#include "core/jsongateway.hpp"

namespace qz7 {

/// Sets the password through the web server program's password-file mode; answers when it is done.
void setPasswordCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);
/// With "level": stores it for later runs; without: reports STATUS_USER_LEVEL as a JSON string.
void userLevelCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

} // namespace qz7
