// "setpassword" and "userlevel": the web UI's administrator password and its user level.
#pragma once

#include "jsongateway.hpp"

namespace qz7 {

/// Sets the password through the web server program's password-file mode; answers when it is done.
ErrorPtr setPasswordCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                            JsonObjectPtr& answer);
/// With "level": stores it for later runs; without: reports STATUS_USER_LEVEL as a JSON string.
ErrorPtr userLevelCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                          JsonObjectPtr& answer);

} // namespace qz7
