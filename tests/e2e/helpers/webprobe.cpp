// SPDX-License-Identifier: ISC
// Requests through the library's HTTP client, one after the other on the same HttpComm
// object (its Digest state carries over, as in the tool), so the tests can drive what the
// tool's own modes do not set: credentials, the Basic mode.
//
//   qz7webprobe [-l LEVEL] [--user U] [--password P] [--basic MODE] [--certcheck X]
//               [--method M] [--body B] URL...
//
// --method and --body apply to the URL that follows them (default: GET without a body).
// One JSON line per request on stdout: {"url", "status", "error", "body"}; "error" is the
// error's description or null, "body" the response text.
#include "httpcomm.hpp"
#include "jsonobject.hpp"
#include "logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace qz7;

static int usage() {
  fprintf(stderr, "usage: qz7webprobe [-l LEVEL] [--user U] [--password P] [--basic MODE] [--certcheck X] "
                  "[--method M] [--body B] URL...\n");
  return 2;
}

struct Step {
  std::string method = "GET", url, body;
  bool hasBody = false;
};

int main(int argc, char** argv) {
  globalLogger.setLevel(0);
  globalLogger.setErrorLevel(0, false);
  MainLoop& loop = MainLoop::current();
  HttpCommPtr http = new HttpComm(loop);
  std::vector<Step> steps;
  Step pending;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "-l" && more) {
      int level = atoi(argv[++i]);
      globalLogger.setLevel(level);
      globalLogger.setErrorLevel(level, false);
    } else if (a == "--user" && more) {
      http->settings.authUser = argv[++i];
    } else if (a == "--password" && more) {
      http->settings.authPassword = argv[++i];
    } else if (a == "--basic" && more) {
      http->settings.basicAuthMode = atoi(argv[++i]);
    } else if (a == "--certcheck" && more) {
      http->settings.serverCertificateCheck = argv[++i];
    } else if (a == "--method" && more) {
      pending.method = argv[++i];
    } else if (a == "--body" && more) {
      pending.body = argv[++i];
      pending.hasBody = true;
    } else if (a.rfind("-", 0) == 0) {
      return usage();
    } else {
      pending.url = a;
      steps.push_back(pending);
      pending = Step();
    }
  }
  if (steps.empty()) return usage();

  size_t next = 0;
  std::function<void()> start = [&]() {
    if (next == steps.size()) {
      loop.terminate(0);
      return;
    }
    const Step& step = steps[next++];
    HttpRequest request(step.url, step.method);
    if (step.hasBody) request.body = step.body;
    ErrorPtr busy =
        http->sendRequest(std::move(request), [&, url = step.url](const HttpResponse& response, ErrorPtr error) {
          JsonObjectPtr line = JsonObject::makeObject();
          line->setMember("url", JsonObject::makeString(url));
          line->setMember("status", JsonObject::makeInt32(response.status));
          line->setMember("error",
                          Error::isOK(error) ? JsonObject::makeNull() : JsonObject::makeString(Error::textOf(error)));
          line->setMember("body", JsonObject::makeString(response.text.data(), response.text.size()));
          printf("%s\n", line->jsonString().c_str());
          fflush(stdout);
          loop.scheduleSoon([&](MLTimer&, MLTime) { start(); });
        });
    if (busy) {
      fprintf(stderr, "qz7webprobe: the request to %s did not start\n", step.url.c_str());
      loop.terminate(1);
    }
  };
  loop.scheduleSoon([&](MLTimer&, MLTime) { start(); });
  return loop.run();
}
