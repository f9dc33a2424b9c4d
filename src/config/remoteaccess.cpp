// SPDX-License-Identifier: ISC
#include "config/remoteaccess.hpp"

#include "cryptoapi.hpp"
#include "definitions/keys.hpp"
#include "device/paths.hpp"
#include "device/unitinfo.hpp"
#include "files.hpp"
#include "strings.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace qz7 {

namespace {

// The namespace of every kite name. NEVER change it: the names of the permanent links already
// in use on the units, and every tool that derives them, depend on this value.
constexpr char kiteNamespaceUuid[] = "75ba85c1-6050-48bf-98cc-4e9ca97e1383";

constexpr int hexValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

constexpr bool isCanonicalUuid(const char* text) {
  for (int i = 0; i < 36; i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hexValue(text[i]) < 0) return false;
  }
  return text[36] == 0;
}
static_assert(isCanonicalUuid(kiteNamespaceUuid), "the kite namespace must be a UUID in canonical text form");

// The digit pairs in text order, dashes skipped.
constexpr std::array<uint8_t, 16> uuidBytes(const char* text) {
  std::array<uint8_t, 16> bytes{};
  size_t n = 0;
  for (int i = 0; i < 36 && n < 16; i++) {
    if (text[i] == '-') continue;
    bytes[n++] = static_cast<uint8_t>(hexValue(text[i]) << 4 | hexValue(text[i + 1]));
    i++;
  }
  return bytes;
}
constexpr std::array<uint8_t, 16> kiteNamespace = uuidBytes(kiteNamespaceUuid);

int64_t unixSeconds() {
  return MainLoop::unixNow() / Second;
}

std::string productIdentifier(const Definitions& defs) {
  std::string id;
  defs.definition(def::PRODUCT_IDENTIFIER, id, "generic");
  return id;
}

// A link whose file holds nothing, or whose expiry has passed, is not reported.
JsonObjectPtr linkStatus(const char* path, int64_t now) {
  // The link files are written in the ".defs" syntax, for the tunnel service's shell.
  Definitions link;
  if (readDefinitionsFile(path, link).valueOr(0) == 0) return JsonObjectPtr();
  int64_t expires = atoll(link.definitionText("KITE_EXPIRES").c_str());
  if (expires != 0 && expires < now) return JsonObjectPtr();
  JsonObjectPtr status = JsonObject::makeObject();
  status->setMember("link",
                    JsonObject::makeString(stringFormat("https://%s.%s:%s", link.definitionText("KITE_NAME").c_str(),
                                                        link.definitionText("KITE_DOMAIN").c_str(),
                                                        link.definitionText("KITE_FPORT").c_str())));
  if (expires != 0) {
    status->setMember("expires", JsonObject::makeInt64(expires));
    status->setMember("expires_in", JsonObject::makeInt64(expires - now));
  }
  return status;
}

JsonObjectPtr linksStatus() {
  int64_t now = unixSeconds();
  JsonObjectPtr status = JsonObject::makeObject();
  if (JsonObjectPtr link = linkStatus(device::flash::permanentKite, now)) status->setMember("permanent", link);
  if (JsonObjectPtr link = linkStatus(device::flash::temporaryKite, now)) status->setMember("temporary", link);
  return status;
}

// Prints the name without a newline and ends the run; a name that cannot be made fails it.
void printKite(const Result<std::string>& name, const RunEnd& run) {
  if (!name) {
    run.endWithError(name.error());
    return;
  }
  fputs(name->c_str(), stdout);
  fflush(stdout);
  run.end(0);
}

bool boolParam(const JsonObjectPtr& data, const char* name, bool defaultValue) {
  JsonObjectPtr value = data->member(name);
  return value ? value->asBool() : defaultValue;
}

void restartTunnelAndReport(ToolContext& ctx, JsonReply reply) {
  // A failed restart is not reported: the files are what the service will use.
  ctx.loop.fork_and_shell([reply](ErrorPtr, const std::string&) { reply.result(linksStatus()); },
                          device::service::restartTunnel, ChildOptions().collectingOutput());
}

void changeLink(ToolContext& ctx, JsonReply reply, const JsonObjectPtr& data, bool passwordAccepted) {
  int64_t expires = data->member("expires")->asInt64();
  // Saturated: a lifetime beyond the 64-bit range is "for ever" (or long past), never a wrapped time.
  int64_t expiry = 0;
  if (expires != 0 && __builtin_add_overflow(unixSeconds(), expires, &expiry))
    expiry = expires > 0 ? INT64_MAX : INT64_MIN;
  bool website = boolParam(data, "website", true);
  bool ssh = boolParam(data, "ssh", false);
  const char* path = expiry != 0 ? device::flash::temporaryKite : device::flash::permanentKite;
  if (boolParam(data, "disable", false)) {
    removeFile(path).ignore(); // an absent link is as disabled as a removed one
    restartTunnelAndReport(ctx, reply);
    return;
  }
  // The web interface must not go public with a default password; SSH has its own keys.
  if (website && !passwordAccepted) {
    reply.error(ErrorPtr(new WebError(403, "Remote web access denied, set unique password first")));
    return;
  }
  const Definitions& defs = ctx.defs;
  Result<std::string> name = kiteName(productIdentifier(defs), unitMacAddress(), static_cast<uint64_t>(expiry));
  if (!name) {
    reply.error(name.error());
    return;
  }
  int port = atoi(defs.definitionText(def::PRODUCT_KITE_PORT).c_str());
  std::string text;
  stringFormatAppend(text, "KITE_DOMAIN=%s\n", defs.definitionText(def::PRODUCT_KITE_DOMAIN).c_str());
  stringFormatAppend(text, "KITE_SECRET=%s\n", defs.definitionText(def::PRODUCT_KITE_DOMAIN_SECRET).c_str());
  stringFormatAppend(text, "KITE_NAME=%s\n", name->c_str());
  if (expiry != 0) stringFormatAppend(text, "KITE_EXPIRES=%lld\n", static_cast<long long>(expiry));
  if (website) {
    stringFormatAppend(text, "KITE_FPORT=%d\n", port);
    stringFormatAppend(text, "INSTALL_SERVICE=443:https:%d\n", port);
  }
  if (ssh) text += "INSTALL_SERVICE=22:raw:22\n";
  // Owner only: the file holds the tunnel domain's secret. Replaced whole, so that the service
  // never reads a half-written link after a power cut.
  ErrorPtr err = replaceFile(path, text, 0600);
  if (!Error::isOK(err)) {
    OLOG(ctx.logger, LOG_ERR, "Cannot write %s: %s", path, Error::textOf(err).c_str());
    reply.error(ErrorPtr(new WebError(500, "Cannot enable remote access")));
    return;
  }
  restartTunnelAndReport(ctx, reply);
}

} // namespace

// Kite names take libcrypto's SHA-1, loaded at the first name: without it there is none.
Result<std::string> kiteName(const std::string& productId, uint64_t mac, uint64_t expiry) {
  std::string nameText = stringFormat("%s:%12llX:%llu", productId.c_str(), static_cast<unsigned long long>(mac),
                                      static_cast<unsigned long long>(expiry));
  Result<const CryptoApi*> loaded = loadCryptoApi();
  if (!loaded) return loaded.error();
  const CryptoApi* crypto = *loaded;
  std::string input(reinterpret_cast<const char*>(kiteNamespace.data()), kiteNamespace.size());
  input += nameText;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  if (crypto->digest(input.data(), input.size(), digest, &digestSize, crypto->sha1(), nullptr) != 1 || digestSize < 16)
    return makeError(1, "Cannot compute the kite name");
  std::string bytes(reinterpret_cast<const char*>(digest), 16);
  // Shaped like a name-based UUID, but with its own variant bits: bit 7 set, bit 6 kept,
  // bits 0 to 5 cleared. Existing names depend on exactly this.
  bytes[6] = static_cast<char>((digest[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<char>((digest[8] & 0x40) | 0x80);
  bytes += '\0';
  return binaryToHex(bytes, false);
}

uint64_t kiteForMacAddress(const std::string& argument) {
  if (argument.size() >= 12) return macAddressFromText(argument);
  return macForSerialNumber(strtoull(argument.c_str(), nullptr, 10));
}

void printKiteName(ToolContext& ctx, long temp, RunEnd run) {
  uint64_t expiry = temp != 0 ? static_cast<uint64_t>(unixSeconds()) : 0;
  printKite(kiteName(productIdentifier(ctx.defs), unitMacAddress(), expiry), run);
}

void printKiteNameFor(ToolContext& ctx, const std::string& macOrSerial, const char* productId, RunEnd run) {
  std::string id = productId ? std::string(productId) : productIdentifier(ctx.defs);
  printKite(kiteName(id, kiteForMacAddress(macOrSerial), 0), run);
}

void remoteAccessCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply) {
  JsonObjectPtr data = request.data;
  // The password check comes first, whatever is asked: its outcome is logged for every request.
  ctx.loop.fork_and_shell(
      [&ctx, reply, data](ErrorPtr error, const std::string&) {
        OLOG(ctx.logger, LOG_NOTICE, "qz7pwchk status: %s", Error::textOf(error).c_str());
        if (!data->member("expires")) {
          reply.result(linksStatus());
          return;
        }
        changeLink(ctx, reply, data, Error::isOK(error));
      },
      "qz7pwchk >/dev/null 2>&1");
}

} // namespace qz7
