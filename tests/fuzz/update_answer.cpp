// SPDX-License-Identifier: ISC
// The update server's check answer, from the bytes of the response body to the decoded offer
// and the answer line the tool gives for it. The first input byte says how the exchange ended
// (bit 0: with a status other than 2xx, bit 1: without any response, bit 2: an automatic
// check); the rest is the body, decoded as the web client decodes it. Besides not crashing:
// a decoding fails exactly where the answer holds no offer, a decoded one is exactly what it held,
// and its texts reach the answer line unchanged.
#include "fuzzing.hpp"
#include "httpcomm.hpp"
#include "update/check.hpp"
#include "update/server.hpp"

using namespace qz7;

namespace {

bool sameOffer(const UpdateInfo& a, const UpdateInfo& b) {
  return a.autocheck == b.autocheck && a.version == b.version && a.feed == b.feed && a.message == b.message &&
         a.fwkey == b.fwkey && a.filesize == b.filesize && a.crc32 == b.crc32 && a.updatetime == b.updatetime &&
         a.hasProbe == b.hasProbe && a.probe == b.probe;
}

// As JsonWebClient hands a finished exchange on: exactly the body bytes go to the tokener (no
// final NUL, so a bare number stays incomplete and gives no answer).
void webClientResult(const std::string& body, ErrorPtr& error, JsonObjectPtr& answer) {
  if (!Error::isOK(error) && !Error::hasDomain(error, "WebError")) return;
  json_tokener* tokener = json_tokener_new();
  json_object* value = json_tokener_parse_ex(tokener, body.data(), static_cast<int>(body.size()));
  json_tokener_error status = json_tokener_get_error(tokener);
  json_tokener_free(tokener);
  if (status == json_tokener_success) {
    if (value) answer = JsonObject::wrapValue(value);
  } else if (status != json_tokener_continue) {
    if (!Error::isOK(error))
      error->prependMessage("JSON cannot be decoded, probably due to: ");
    else
      error = ErrorPtr(new JsonError(status));
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  globalLogger.setLevel(LOG_DEBUG); // the check logs the answer it got
  globalLogger.setErrorLevel(LOG_DEBUG, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const uint8_t how = bytes[0];
  const std::string body(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const bool autocheck = how & 4;

  ErrorPtr error;
  if (how & 2)
    error = ErrorPtr(new HttpCommError(HttpCommError::noResponse, "Connection refused"));
  else if (how & 1)
    error = ErrorPtr(new WebError(500, "HTTP non-ok status"));
  JsonObjectPtr answer;
  webClientResult(body, error, answer);
  const bool transportOK = Error::isOK(error);

  Result<UpdateInfo> decoded = decodeCheckAnswer(answer, error, autocheck);
  const ErrorPtr& result = decoded.error();

  UpdateInfo none;
  none.autocheck = autocheck;
  JsonObjectPtr response;
  bool hasResponse = answer && answer->member("response", response, false);
  if (!transportOK || !hasResponse) {
    FUZZ_CHECK(!decoded, "decoded without a response member (version \"%s\")", decoded->version.c_str());
    return 0;
  }
  const UpdateInfo info = decoded.valueOr(none);
  if (!response) {
    FUZZ_CHECK(decoded, "\"response\":null failed: %s", result->descriptionText());
    none.message = "no update available";
    FUZZ_CHECK(sameOffer(info, none), "no update, yet an offer");
  } else if (!decoded) {
    FUZZ_CHECK(!response->member("fwkey") || !response->member("version") || !response->member("filesize") ||
                   !response->member("crc32"),
               "all required members there, yet: %s", result->descriptionText());
    return 0;
  } else {
    FUZZ_CHECK(info.version == response->member("version")->asString(), "version \"%s\"", info.version.c_str());
    FUZZ_CHECK(info.fwkey == static_cast<uint64_t>(response->member("fwkey")->asInt64()), "fwkey %llu",
               static_cast<unsigned long long>(info.fwkey));
  }

  // The answer line of "updateinfo" and --checkforupdate.
  JsonObjectPtr line = checkAnswer(info);
  std::string text = line->jsonText(0);
  JsonObjectPtr again = JsonObject::parseText(text).valueOr(nullptr);
  FUZZ_CHECK(again && again->isKind(json_type_object), "answer line %s", text.c_str());
  if (info.fwkey == 0) {
    FUZZ_CHECK(text == "{\"error\":{\"code\":204,\"message\":\"no new version\"}}", "answer line %s", text.c_str());
  } else {
    JsonObjectPtr offer = again->member("result");
    FUZZ_CHECK(offer && offer->memberCount() == 4, "answer line %s", text.c_str());
    FUZZ_CHECK(offer->member("version")->asString() == info.version && offer->member("feed")->asString() == info.feed &&
                   offer->member("releasenotes")->asString() == info.message &&
                   offer->member("updatetime")->asInt32() == info.updatetime,
               "answer line %s", text.c_str());
  }
  return 0;
}
