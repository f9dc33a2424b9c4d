/*
 * Runs one HTTP request on the shared ctx.webClient and turns its outcome into the exit status.
 * webRequestDone is the single end of the run, reached from the client's callback or directly when
 * the request does not start.
 */
#include "services/webrequest.hpp"

#include "logger.hpp"
#include "utils.hpp"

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
  // Null falls back to "*", but an empty string is passed on, and that switches the check off.
  client.settings.serverCertificateCheck = request.certPath ? request.certPath : "*";
  HttpRequest http(nonNull(request.url), nonNull(request.method));
  http.body = nonNull(request.body);
  http.contentType = nonNull(request.contentType);
  // The body goes to standard output as it arrives; the headers are kept but not shown.
  http.bodyFd = STDOUT_FILENO;
  http.keepHeaders = true;
  bool started = client.sendRequest(std::move(http),
                                    [&ctx](const HttpResponse&, ErrorPtr error) { webRequestDone(ctx, error); });
  if (!started) webRequestDone(ctx, makeError(1, "web client busy"));
}

} // namespace qz7
