// SPDX-License-Identifier: ISC
#include "jsonwebclient.hpp"

#include "logger.hpp"

namespace qz7 {

ErrorPtr JsonWebClient::sendJsonRequest(HttpRequest request, JsonObjectPtr document, JsonResultCallback callback) {
  if (inProgress_) return busyError();
  request.body = document ? document->jsonText(0) : "";
  LOG(LOG_DEBUG, "JsonWebClient: -> sending %s JSON request to %s:\n%s", request.method.c_str(), request.url.c_str(),
      request.body.c_str());
  return sendBody(std::move(request), std::move(callback));
}

ErrorPtr JsonWebClient::sendRawRequest(HttpRequest request, JsonResultCallback callback) {
  if (inProgress_) return busyError();
  LOG(LOG_DEBUG, "JsonWebClient: -> sending %s raw data request to %s:\n%s", request.method.c_str(),
      request.url.c_str(), request.body.c_str());
  if (request.contentType.empty()) request.contentType = "application/x-www-form-urlencoded; charset=UTF-8";
  return sendBody(std::move(request), std::move(callback));
}

ErrorPtr JsonWebClient::sendBody(HttpRequest request, JsonResultCallback callback) {
  jsonCallback_ = std::move(callback);
  request.bodyFd = -1;
  request.stream = false;
  ErrorPtr busy = sendRequest(std::move(request), HttpResultCallback());
  if (busy) jsonCallback_ = nullptr;
  return busy;
}

void JsonWebClient::abortRequest() {
  // Cleared first: a done signal that still arrives goes to the base class instead of being
  // decoded.
  jsonCallback_ = nullptr;
  HttpComm::abortRequest();
}

void JsonWebClient::onWorkerSignal(ChildThreadWrapper& thread, uint8_t signal) {
  if (!jsonCallback_ || signal != workerDone) {
    HttpComm::onWorkerSignal(thread, signal);
    return;
  }
  inProgress_ = false;
  ErrorPtr error = pendingError_;
  HttpResponse response = std::move(response_);
  JsonObjectPtr answer;
  if (Error::isOK(error) || Error::is<WebError>(error)) {
    // Exactly the response bytes, no final NUL: a bare number is never complete then.
    json_tokener* tokener = json_tokener_new();
    json_object* value = json_tokener_parse_ex(tokener, response.text.data(), static_cast<int>(response.text.size()));
    json_tokener_error status = json_tokener_get_error(tokener);
    json_tokener_free(tokener);
    if (status == json_tokener_success) {
      if (value) answer = JsonObject::wrapValue(value); // JSON null gives no answer
    } else if (status != json_tokener_continue) {
      if (!Error::isOK(error))
        error->prependMessage("JSON cannot be decoded, probably due to: ");
      else
        error = ErrorPtr(new JsonError(status));
    }
  }
  LOG(LOG_DEBUG, "JsonWebClient: <- received JSON response (Error=%s), answer:\n%s", Error::textOf(error).c_str(),
      JsonObject::textOf(answer, 0).c_str());
  JsonResultCallback callback = std::move(jsonCallback_);
  jsonCallback_ = nullptr;
  // Released before the callback, which may already have started the next request.
  releaseWorker();
  callback(answer, error, response);
}

} // namespace qz7
