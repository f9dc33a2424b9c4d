// SPDX-License-Identifier: ISC
#include "tasks/identity.hpp"

#include "definitions/keys.hpp"
#include "logger.hpp"
#include "strings.hpp"

#include <cstdio>
#include <ctime>
#include <sys/sysinfo.h>

namespace qz7 {

// What `eval` takes as an assignment and nothing else: [A-Za-z_][A-Za-z0-9_]*.
static bool isShellName(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

void printDefinitions(ToolContext& ctx, RunEnd run) {
  std::string out;
  for (const auto& d : ctx.defs) {
    if (!isShellName(d.first)) {
      // Printed, it would be a command in every `eval "$(qz7maintd --defs)"`.
      LOG(LOG_WARNING, "definition name '%s' is no shell variable name: left out", d.first.c_str());
      continue;
    }
    out += d.first;
    out += '=';
    out += shellQuote(d.second);
    out += '\n';
  }
  fwrite(out.data(), 1, out.size(), stdout);
  fflush(stdout);
  run.end(0);
}

void printDeviceInfo(ToolContext& ctx, RunEnd run) {
  auto d = [&ctx](const char* name) { return ctx.defs.definitionText(name); };
  printf("Model       : %s\n", d(def::PRODUCT_MODEL).c_str());
  printf("Variant     : %s\n", d(def::PRODUCT_VARIANT).c_str());
  printf("Producer    : %s\n", d(def::PRODUCER).c_str());
  printf("GTIN        : %s\n", d(def::PRODUCT_GTIN).c_str());
  printf("Serial      : %s\n", d(def::UNIT_SERIALNO).c_str());
  printf("Platform    : %s\n", d(def::PLATFORM_NAME).c_str());
  printf("OS          : %s\n", d(def::PLATFORM_OS_IDENTIFIER).c_str());
  printf("Firmware    : %s_%s\n", d(def::FIRMWARE_VERSION).c_str(), d(def::FIRMWARE_FEED).c_str());
  printf("hostname    : %s\n", d(def::UNIT_HOSTNAME).c_str());
  printf("IPv4        : %s\n", d(def::STATUS_IPV4).c_str());
  fflush(stdout);
  run.end(0);
}

void deviceInfoCommand(ToolContext& ctx, const JsonRequest&, JsonReply reply) {
  JsonObjectPtr info = JsonObject::makeObject();
  for (const auto& d : ctx.defs)
    info->setMember(d.first.c_str(), JsonObject::makeString(d.second));
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  info->setMember("timetick", JsonObject::makeInt64(static_cast<int64_t>(now)));
  info->setMember("localtimetick", JsonObject::makeInt64(static_cast<int64_t>(now) + local.tm_gmtoff));
  struct sysinfo si;
  long uptime = sysinfo(&si) == 0 ? si.uptime : 0;
  info->setMember("uptime", JsonObject::makeInt64(uptime));
  reply.result(info);
}

} // namespace qz7
