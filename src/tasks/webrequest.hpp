// SPDX-License-Identifier: ISC
// The web request mode: one HTTP(S) request, the response body copied to standard output.
#pragma once

#include "core/context.hpp"
#include "core/runend.hpp"

#include <string>

namespace qz7 {

struct WebRequest {
  const char* url = nullptr;
  /// "*" default trust store, "" no check, "=dir" a CA directory, else a CA file.
  const char* certPath = "*";
  const char* method = "GET";
  /// Null: no body.
  const char* body = nullptr;
  /// Null: the client's default.
  const char* contentType = nullptr;
};

/// Sends the request; ends the run when it is done (0 on success, 1 on failure).
void startWebRequest(ToolContext& ctx, const WebRequest& request, RunEnd run);

} // namespace qz7
