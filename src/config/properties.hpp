// SPDX-License-Identifier: ISC
// "property" and "alert": small persistent stores of the web UI under /flash, one file per entry.
#pragma once

#include "core/jsongateway.hpp"

namespace qz7 {

/// "property" with "key" and "value": reads (no "value"), writes, or deletes ("value" null).
void propertyCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);
/// "alert" with "new" (store), "confirm" (delete by id) or neither (fetch one).
void alertCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

} // namespace qz7
