// SPDX-License-Identifier: ISC
#include "update/server.hpp"

#include "definitions/keys.hpp"
#include "device/store.hpp"
#include "logger.hpp"

#include <cstdlib>

namespace qz7 {

// Talks to the update server: builds the JSON document that describes the unit, posts it, and
// turns the answer into an UpdateInfo or an error. A check goes from queryUpdateServer through
// makeServerRequest to the shared web client, whose callback hands the answer to decodeCheckAnswer
// and deliverCheckAnswer. An error report uses the same document with an added "error" member and
// ends the run with an exit status. Both give the client a cap on the answer's size and handle its
// refusal to start a request.
const char* const updateServerUrl = "https://" QZ7_UPDATE_HOST "/ud.php";

// An answer of the server is a small JSON document: nothing larger is taken.
static constexpr uint64_t maxAnswerBytes = 1024 * 1024;

static HttpRequest serverRequest() {
  HttpRequest request(updateServerUrl, "POST");
  request.maxBodyBytes = maxAnswerBytes;
  return request;
}

// The unit values are decimal texts in the definitions; anything else counts as 0.
static uint64_t decimalDefinition(const Definitions& defs, const char* name) {
  std::string text = defs.definitionText(name);
  // strtoull would also take leading blanks and a sign, and would turn "-1" into a huge number;
  // asking for a digit first rules these out.
  if (text.empty() || text[0] < '0' || text[0] > '9') return 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 10);
  // The whole text must have been consumed: "123" gives 123, "123a" gives 0.
  return *end == '\0' ? static_cast<uint64_t>(v) : 0;
}

static uint32_t ipv4Definition(const Definitions& defs) {
  unsigned a, b, c, d;
  char extra;
  std::string text = defs.definitionText(def::STATUS_IPV4);
  // The trailing %c catches anything after the fourth number: it would make the count 5, and the
  // text is then rejected. %3u still admits 256 to 999, hence the range tests.
  if (sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 || c > 255 ||
      d > 255)
    return 0;
  // The first number lands in the highest byte: 1, 2, 3 and 4 give 0x01020304.
  return (a << 24) | (b << 16) | (c << 8) | d;
}

std::string effectiveFeed(const Definitions& defs) {
  std::string feed = defs.definitionText(def::FIRMWARE_FEED);
  // A property that cannot be read counts as absent, and the feed from the definitions stands.
  JsonObjectPtr beta = Store::device().readProperty("betatest").valueOr(JsonObjectPtr());
  JsonObjectPtr publicBeta;
  if (beta && beta->member("publicbeta", publicBeta, false)) {
    // The member's presence alone overrides the definition: a null value selects "prod" just as
    // false does.
    feed = publicBeta && publicBeta->asBool() ? "testing" : "prod";
  }
  return feed;
}

JsonObjectPtr makeServerRequest(const Definitions& defs, bool autocheck, uint64_t fwkey, const std::string& component) {
  JsonObjectPtr r = JsonObject::makeObject();
  auto text = [&](const char* member, const std::string& value) {
    r->setMember(member, JsonObject::makeString(value));
  };
  auto number = [&](const char* member, uint64_t value) {
    r->setMember(member, JsonObject::makeInt64(static_cast<int64_t>(value)));
  };
  // The key alone selects the operation; the check and the error report both pass 0 and so send
  // "check".
  text("operation", fwkey != 0 ? "download" : "check");
  if (fwkey != 0) number("fwkey", fwkey);
  text("gtin", defs.definitionText(def::PRODUCT_GTIN));
  text("variant", defs.definitionText(def::PRODUCT_VARIANT));
  text("producer", defs.definitionText(def::PRODUCER));
  number("serial", decimalDefinition(defs, def::UNIT_SERIALNO));
  text("version", defs.definitionText(def::FIRMWARE_VERSION));
  // "feed" is the feed in the definitions, "wantsfeed" the one to be served from; they differ once
  // "publicbeta" chooses another.
  text("feed", defs.definitionText(def::FIRMWARE_FEED));
  text("wantsfeed", effectiveFeed(defs));
  text("component", component);
  number("MAC", decimalDefinition(defs, def::UNIT_MAC_DECIMAL));
  number("localip", ipv4Definition(defs));
  r->setMember("autocheck", JsonObject::makeBool(autocheck));
  text("computingmodule", defs.definitionText(def::PLATFORM_COMPUTINGMODULE));
  return r;
}

// ---- the check

Result<UpdateInfo> decodeCheckAnswer(JsonObjectPtr answer, ErrorPtr error, bool autocheck) {
  UpdateInfo info;
  info.autocheck = autocheck;
  // Failures found while decoding are stored in `error` too, so they and a transport error leave
  // through the one log line and return at the end. The two successful outcomes return from
  // inside.
  if (Error::isOK(error)) {
    LOG(LOG_NOTICE, "Result of checking for update: %s", answer ? answer->asCString() : "<none>");
    JsonObjectPtr response;
    if (!answer) {
      error = makeError(1, "no JSON returned");
    } else if (answer->member("response", response, false)) {
      // A "response" that is present but null is the server's regular way to say there is nothing
      // new: a success with fwkey still 0, not an error.
      if (!response) {
        info.message = "no update available";
        return info;
      }
      static const char* const required[] = {"fwkey", "version", "filesize", "crc32"};
      JsonObjectPtr values[4];
      // Stops at the first missing member, so the error names that one. Nothing is copied into
      // `info` until all four are there.
      for (int i = 0; i < 4 && !error; ++i) {
        values[i] = response->member(required[i]);
        if (!values[i]) error = makeError(1, std::string("missing ") + required[i]);
      }
      if (!error) {
        info.fwkey = static_cast<uint64_t>(values[0]->asInt64());
        info.version = values[1]->asString();
        info.filesize = static_cast<uint32_t>(values[2]->asInt64());
        info.crc32 = static_cast<uint32_t>(values[3]->asInt64());
        if (JsonObjectPtr v = response->member("releasenotes")) info.message = v->asString();
        if (JsonObjectPtr v = response->member("feed")) info.feed = v->asString();
        if (JsonObjectPtr v = response->member("updatetime")) info.updatetime = v->asInt32();
        JsonObjectPtr probe;
        // hasProbe records that the member was there, whatever its value, so a caller can tell an
        // explicit false from no statement at all.
        if (response->member("probe", probe, false)) {
          info.hasProbe = true;
          info.probe = probe && probe->asBool();
        }
        return info;
      }
    } else {
      JsonObjectPtr text = answer->member("error");
      error = makeError(1, text ? text->asString() : std::string("unexpected result"));
    }
  }
  LOG(LOG_ERR, "ud service request error: %s", error->descriptionText());
  return error;
}

// The callback's shape: a failure comes with the default offer of the check.
static void deliverCheckAnswer(const UpdateInfoCallback& done, bool autocheck, const Result<UpdateInfo>& decoded) {
  // On failure the callback still gets a usable UpdateInfo: fwkey 0, empty texts, and the caller's
  // autocheck flag kept.
  UpdateInfo none;
  none.autocheck = autocheck;
  done(decoded.error(), decoded.valueOr(none));
}

void queryUpdateServer(ToolContext& ctx, bool autocheck, UpdateInfoCallback done) {
  JsonObjectPtr request = makeServerRequest(ctx.defs, autocheck, 0, "udscript");
  LOG(LOG_NOTICE, "Request: %s", request->asCString());
  JsonWebClient& client = ctx.webClient;
  client.settings.serverCertificateCheck = "*";
  ErrorPtr busy = client.sendJsonRequest(
      serverRequest(), request, [autocheck, done](JsonObjectPtr answer, ErrorPtr error, const HttpResponse&) {
        deliverCheckAnswer(done, autocheck, decodeCheckAnswer(answer, error, autocheck));
      });
  // A request that could not be started is sent through the same decoder, so it is logged and
  // delivered like any other failure, but before this function returns.
  if (!Error::isOK(busy)) {
    // The one client is never shared between overlapping steps; should it be busy, say so.
    deliverCheckAnswer(
        done, autocheck,
        decodeCheckAnswer(JsonObjectPtr(), makeError(1, "update server request already in progress"), autocheck));
  }
}

// ---- error reports

void reportUpdateError(ToolContext& ctx, const std::string& text, RunEnd run) {
  JsonObjectPtr request = makeServerRequest(ctx.defs, false, 0, "udscript");
  request->setMember("error", JsonObject::makeString(text));
  LOG(LOG_ERR, "Update Error, reporting error to server: %s", text.c_str());
  JsonWebClient& client = ctx.webClient;
  client.settings.serverCertificateCheck = "*";
  ErrorPtr busy = client.sendJsonRequest(
      serverRequest(), request, [run](JsonObjectPtr, ErrorPtr error, const HttpResponse& response) {
        // Any 2xx answer is a delivered report, whatever its body (not JSON, empty, 204).
        bool delivered = !Error::is<HttpCommError>(error) && response.status >= 200 && response.status <= 299;
        run.end(delivered ? 0 : 1);
      });
  // With no request under way there is no answer to wait for, so the run ends here as undelivered.
  if (!Error::isOK(busy)) run.end(1);
}

} // namespace qz7
