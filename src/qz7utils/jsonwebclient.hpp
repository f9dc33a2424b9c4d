// The HTTP client for web services that answer in JSON: the answer arrives decoded.
#pragma once

#include "httpcomm.hpp"
#include "jsonobject.hpp"

#include <functional>

namespace qz7 {

/// The decoded answer (may be empty) and the outcome.
using JsonResultCallback = std::function<void(JsonObjectPtr answer, ErrorPtr error)>;

QZ7_DECLARE_PTR(JsonWebClient);

class JsonWebClient : public HttpComm {
  JsonResultCallback jsonCallback_;

public:
  explicit JsonWebClient(MainLoop& loop) : HttpComm(loop) {}

  /// Sends the document (an empty handle: no body) and decodes the answer. False while busy; the
  /// callback of the request in progress then stays as it is.
  bool sendJsonRequest(const char* url, JsonResultCallback callback, const char* method,
                       JsonObjectPtr request, const char* contentType = nullptr, bool keepHeaders = false);
  /// The same with a body sent as it is; default type form data.
  bool sendRawRequest(const char* url, JsonResultCallback callback, const char* method, const char* body,
                      const char* contentType = nullptr, bool keepHeaders = false);

  void abortRequest() override;
  const char* standardContentType() override { return "application/json; charset=UTF-8"; }

protected:
  void onWorkerSignal(ChildThreadWrapper& thread, uint8_t signal) override;

private:
  bool sendBody(const char* url, JsonResultCallback callback, const char* method, const std::string& body,
                const char* contentType, bool keepHeaders);
};

} // namespace qz7
