// SPDX-License-Identifier: ISC
// The HTTP client for web services that answer in JSON: the answer arrives decoded.
#pragma once

#include "httpcomm.hpp"
#include "jsonobject.hpp"

#include <functional>

namespace qz7 {

/// The decoded answer (may be empty), the outcome, and the response it came in (status,
/// headers when kept, the raw text).
using JsonResultCallback = std::function<void(JsonObjectPtr answer, ErrorPtr error, const HttpResponse& response)>;

QZ7_DECLARE_PTR(JsonWebClient);

class JsonWebClient : public HttpComm {
  JsonResultCallback jsonCallback_;

public:
  explicit JsonWebClient(MainLoop& loop) : HttpComm(loop) {}

  /// Sends `document` as the body (an empty handle: no body) and decodes the answer. An error
  /// while busy; the callback of the request in progress then stays as it is.
  ErrorPtr sendJsonRequest(HttpRequest request, JsonObjectPtr document, JsonResultCallback callback);
  /// The same with the request's own body, sent as it is; default type form data.
  ErrorPtr sendRawRequest(HttpRequest request, JsonResultCallback callback);

  void abortRequest() override;
  const char* standardContentType() override { return "application/json; charset=UTF-8"; }

protected:
  void onWorkerSignal(ChildThreadWrapper& thread, uint8_t signal) override;

private:
  ErrorPtr sendBody(HttpRequest request, JsonResultCallback callback);
};

} // namespace qz7
