// "property" and "alert": small persistent stores of the web UI under /flash, one file per entry.
#pragma once

#include "jsongateway.hpp"

#include <string>

namespace qz7 {

/// "property" with "key" and "value": reads (no "value"), writes, or deletes ("value" null).
ErrorPtr propertyCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                         JsonObjectPtr& answer);
/// "alert" with "new" (store), "confirm" (delete by id) or neither (fetch one).
ErrorPtr alertCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                      JsonObjectPtr& answer);

/// Stores the alert object under its "id", giving it a new one first when it has none.
/// Returns the id; `stored` (when given) tells whether the alert was accepted: ids with "/" or
/// "." and values that are not objects are refused. The "alert" command does not report write
/// failures; `writeError` (when given) receives one for callers that must know.
std::string storeAlert(const JsonObjectPtr& alert, bool* stored = nullptr, ErrorPtr* writeError = nullptr);

} // namespace qz7
