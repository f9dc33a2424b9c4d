#include "services/webrequest.hpp"

#include "logger.hpp"

#include <cstdio>
#include <unistd.h>

namespace qz7 {

static void webRequestDone(QZ7maintd_int& app, ErrorPtr error) {
  if (Error::isOK(error)) {
    fflush(stdout);
    app.exitWith(0);
    return;
  }
  LOG(LOG_ERR, "geturl failed: %s", error->descriptionText());
  app.exitWith(1);
}

void startWebRequest(QZ7maintd_int& app, const char* url, const char* certPath, const char* body,
                     const char* contentType, const char* method) {
  JsonWebClient& client = app.webClient();
  client.serverCertificateCheck = certPath ? certPath : "*";
  // The body goes to standard output as it arrives; the headers are kept but not shown.
  client.sendRequest(
      url, [&app](const std::string&, ErrorPtr error) { webRequestDone(app, error); }, method, body,
      contentType, STDOUT_FILENO, true, false);
}

void runWebRequestMode(QZ7maintd_int& app) {
  const char* body = app.optionValue("postdata");
  const char* method = app.optionValue("method", body ? "POST" : "GET");
  startWebRequest(app, app.optionValue("webreq"), app.optionValue("certpath", "*"), body,
                  app.optionValue("contenttype"), method);
}

} // namespace qz7
