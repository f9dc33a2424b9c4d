#include "jsonwebclient.hpp"

#include "logger.hpp"

namespace qz7 {

bool JsonWebClient::sendJsonRequest(const char* url, JsonResultCallback callback, const char* method,
                                    JsonObjectPtr request, const char* contentType, bool keepHeaders) {
  if (inProgress_ || !url) return false;
  if (!method) method = "GET";
  std::string body = request ? request->jsonText(0) : "";
  LOG(LOG_DEBUG, "JsonWebClient: -> sending %s JSON request to %s:\n%s", method, url, body.c_str());
  return sendBody(url, std::move(callback), method, body, contentType, keepHeaders);
}

bool JsonWebClient::sendRawRequest(const char* url, JsonResultCallback callback, const char* method,
                                   const char* body, const char* contentType, bool keepHeaders) {
  if (inProgress_ || !url) return false;
  if (!method) method = "GET";
  std::string text = body ? body : "";
  LOG(LOG_DEBUG, "JsonWebClient: -> sending %s raw data request to %s:\n%s", method, url, text.c_str());
  return sendBody(url, std::move(callback), method, text,
                  contentType ? contentType : "application/x-www-form-urlencoded; charset=UTF-8",
                  keepHeaders);
}

bool JsonWebClient::sendBody(const char* url, JsonResultCallback callback, const char* method,
                             const std::string& body, const char* contentType, bool keepHeaders) {
  jsonCallback_ = std::move(callback);
  if (sendRequest(url, HttpResultCallback(), method, body.c_str(), contentType, -1, keepHeaders, false))
    return true;
  jsonCallback_ = nullptr;
  return false;
}

void JsonWebClient::abortRequest() {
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
  JsonObjectPtr answer;
  if (Error::isOK(error) || Error::hasDomain(error, "WebError")) {
    // Exactly the response bytes, no final NUL: a bare number is never complete then.
    json_tokener* tokener = json_tokener_new();
    json_object* value =
        json_tokener_parse_ex(tokener, responseText_.data(), static_cast<int>(responseText_.size()));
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
  LOG(LOG_DEBUG, "JsonWebClient: <- received JSON response (Error=%s), answer:\n%s",
      Error::textOf(error).c_str(), JsonObject::textOf(answer, 0).c_str());
  JsonResultCallback callback = std::move(jsonCallback_);
  jsonCallback_ = nullptr;
  // Released before the callback, which may already have started the next request.
  releaseWorker();
  callback(answer, error);
}

} // namespace qz7
