#include "services/webrequest.hpp"

#include "logger.hpp"

#include <cstdio>
#include <unistd.h>

namespace qz7 {

static void webRequestDone(ToolContext& ctx, ErrorPtr error) {
  if (Error::isOK(error)) {
    fflush(stdout);
    ctx.exitWith(0);
    return;
  }
  LOG(LOG_ERR, "geturl failed: %s", error->descriptionText());
  ctx.exitWith(1);
}

void startWebRequest(ToolContext& ctx, const WebRequest& request) {
  JsonWebClient& client = ctx.webClient;
  client.serverCertificateCheck = request.certPath ? request.certPath : "*";
  // The body goes to standard output as it arrives; the headers are kept but not shown.
  client.sendRequest(
      request.url, [&ctx](const std::string&, ErrorPtr error) { webRequestDone(ctx, error); }, request.method,
      request.body, request.contentType, STDOUT_FILENO, true, false);
}

} // namespace qz7
