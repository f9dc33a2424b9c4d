// SPDX-License-Identifier: ISC
#include "tasks/webrequest.hpp"

#include "logger.hpp"
#include "strings.hpp"

#include <cstdio>
#include <unistd.h>

namespace qz7 {

static void webRequestDone(const RunEnd& run, ErrorPtr error) {
  if (Error::isOK(error)) {
    fflush(stdout);
    run.end(0);
    return;
  }
  LOG(LOG_ERR, "geturl failed: %s", error->descriptionText());
  run.end(1);
}

void startWebRequest(ToolContext& ctx, const WebRequest& request, RunEnd run) {
  JsonWebClient& client = ctx.webClient;
  client.settings.serverCertificateCheck = request.certPath ? request.certPath : "*";
  HttpRequest http(nonNull(request.url), nonNull(request.method));
  http.body = nonNull(request.body);
  http.contentType = nonNull(request.contentType);
  // The body goes to standard output as it arrives; the headers are kept but not shown.
  http.bodyFd = STDOUT_FILENO;
  http.keepHeaders = true;
  ErrorPtr busy =
      client.sendRequest(std::move(http), [run](const HttpResponse&, ErrorPtr error) { webRequestDone(run, error); });
  if (busy) webRequestDone(run, makeError(1, "web client busy"));
}

} // namespace qz7
