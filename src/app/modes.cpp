// SPDX-License-Identifier: ISC
#include "app/modes.hpp"

#include "app/commands.hpp"
#include "config/power.hpp"
#include "config/remoteaccess.hpp"
#include "core/jsongateway.hpp"
#include "device/paths.hpp"
#include "tasks/identity.hpp"
#include "tasks/networktime.hpp"
#include "tasks/watchdog.hpp"
#include "tasks/webrequest.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/server.hpp"
#include "update/upgrade.hpp"

#include <cerrno>
#include <cstdlib>

namespace qz7 {

namespace {

using Options = CommandLine;

bool autocheck(const Options& o) {
  return o.optionValue("autocheck") != nullptr;
}

// --firmwarekey: an unsigned decimal that fits 64 bits, else 0.
uint64_t firmwareKey(const Options& o) {
  const char* text = o.optionValue("firmwarekey");
  // The digit test comes first because strtoull itself would skip leading blanks and accept a
  // sign, turning "-1" into a huge number. An empty text fails here too, as its first character is
  // NUL.
  if (!text || *text < '0' || *text > '9') return 0;
  // strtoull sets errno on overflow but does not reset it on success, so an old error has to be
  // cleared first. 18446744073709551616, one past the 64-bit range, then gives 0, and so does
  // "12x", where end stops at the x.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  return static_cast<uint64_t>(v);
}

// An absent or non-integer value reads as 0, which a caller cannot tell from a given 0. The modes
// that use this are selected only when their option holds an integer.
long integerValue(const Options& o, const char* name) {
  long value = 0;
  return o.intOptionValue(name, value) ? value : 0;
}

void watchdogMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  runWatchdogMode(ctx.watchdog, o.optionValue("watchdog"));
  run.end(0); // whatever the device did
}

void networkTimeMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  queryNetworkTime(ctx, o.optionValue("networktime"), run);
}

void webRequestMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  WebRequest request;
  request.url = o.optionValue("webreq");
  request.certPath = o.optionValue("certpath", "*");
  request.body = o.optionValue("postdata");
  request.method = o.optionValue("method", request.body ? "POST" : "GET");
  request.contentType = o.optionValue("contenttype");
  startWebRequest(ctx, request, run);
}

void kiteNameMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  printKiteName(ctx, integerValue(o, "kitename"), run);
}

void kiteForMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  printKiteNameFor(ctx, o.optionValue("kitefor"), o.optionValue("prodid"), run);
}

void checkMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  UpdateCheck check;
  check.autocheck = autocheck(o);
  check.showProgress = true;
  checkForUpdate(ctx, check, JsonReply(run));
}

void reportErrorMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  reportUpdateError(ctx, o.optionValue("reporterror"), run);
}

void upgradeMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  UpgradeStart start;
  start.autocheck = autocheck(o);
  start.showProgress = true;
  startUpgrade(ctx, start, run);
}

void downloadMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  ComponentDownload download;
  download.component = o.optionValue("download");
  download.fwkey = firmwareKey(o);
  download.path = o.optionValue("file", device::tmp::download);
  download.autocheck = autocheck(o);
  download.showProgress = true;
  runDownloadMode(ctx, download, o.optionValue("hexsum") != nullptr, run);
}

void jsonMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  processJsonCall(ctx, toolCommands(), o.optionValue("json"), run);
}

void deviceInfoMode(ToolContext& ctx, const Options&, const RunEnd& run) {
  printDeviceInfo(ctx, run);
}

void definitionsMode(ToolContext& ctx, const Options&, const RunEnd& run) {
  printDefinitions(ctx, run);
}

void factoryResetMode(ToolContext& ctx, const Options& o, const RunEnd& run) {
  factoryReset(ctx, static_cast<int>(integerValue(o, "factoryreset")), JsonReply(run));
}

void noMode(ToolContext&, const Options&, const RunEnd& run) {
  run.end(1);
}

// The first that applies wins; all later ones are ignored even when given.
// clang-format off
const RunMode runModes[] = {
    // option           integer  definitions  start
    {"watchdog",        false,   false,       watchdogMode},
    {"networktime",     false,   false,       networkTimeMode},
    {"webreq",          false,   false,       webRequestMode},
    {"kitename",        true,    true,        kiteNameMode},
    {"kitefor",         false,   true,        kiteForMode},
    {"checkforupdate",  false,   true,        checkMode},
    {"reporterror",     false,   true,        reportErrorMode},
    {"firmwareupgrade", false,   true,        upgradeMode},
    {"download",        false,   true,        downloadMode},
    {"json",            false,   true,        jsonMode},
    {"deviceinfo",      false,   true,        deviceInfoMode},
    {"defs",            false,   true,        definitionsMode},
    {"factoryreset",    true,    true,        factoryResetMode},
};
// clang-format on

// Options given, none of them a mode (or kitename, factoryreset without an integer).
const RunMode none = {nullptr, false, true, noMode};

} // namespace

const OptionDescriptor toolOptions[] = {
    {0, "checkforupdate", false, "check for update"},
    {0, "autocheck", false, "if used, indicates automatically triggered check/update"},
    {0, "reporterror", true, "error message;report error message to update server"},
    {0, "firmwareupgrade", false, "upgrade firmware to newest version if possible"},
    {0, "download", true, "component;download component, also needs --firmwarekey"},
    {0, "firmwarekey", true, "firmware key;specify key for download"},
    {0, "file", true, "path;specify path where to store download"},
    {0, "hexsum", false, "if specified with --download, checksum returned will be 8 hex chars"},
    {0, "kitename", true,
     "temp;return a hex string for creating permanent (temp=0) or temporary (temp=1) pagekite links"},
    {0, "kitefor", true, "macaddress;kite for given MAC (use --prodid if not for this product)"},
    {0, "prodid", true, "prodid; product identifier for --kitefor"},
    {0, "networktime", true,
     "time server;get real time from network in YYYY-mm-dd hh:mm:ss format suitable for date -s"},
    {0, "webreq", true, "url;perform web request (GET or POST with --postdata)"},
    {0, "method", true, "method;use specified method for webreq"},
    {0, "postdata", true, "data;data to send with POST (for --webreq) or specific other method"},
    {0, "contenttype", true, "content type;type to use with POST (for --webreq)"},
    {0, "certpath", true, "path;CA certificate checking path, or * for default, or empty string for no checking"},
    {0, "watchdog", true, "timeout in seconds;arm watchdog with given timeout. 0=disable, T=just retrigger/keepalive"},
    {0, "json", true, "jsonquery;process JSON config/maintainance command"},
    {0, "factoryreset", true, "mode;factory reset, mode: 1=reset dS settings, 2=reset network settings, 3=reset both"},
    {0, "defs", false, "output all platform, product and unit defs as shell var assignments"},
    {0, "defsdir", true, "dir;directory where to read .defs files and pubkey from, defaults to /etc/"},
    {'i', "deviceinfo", false, "human readable device info"},
    {'l', "loglevel", true, "level;set max level of log message detail to show on stderr"},
    {0, "deltatstamps", false, "show timestamp delta between log lines"},
    {'V', "version", false, "show version"},
    {'h', "help", false, "show this text"},
    {0, nullptr, false, nullptr},
};

const char* const toolSynopsis = "Usage: %1$s [options]\n";

CommandLine toolCommandLine() {
  return CommandLine(toolSynopsis, toolOptions);
}

const RunMode& selectRunMode(const CommandLine& options) {
  for (const RunMode& mode : runModes) {
    long value;
    bool selected =
        mode.needsInteger ? options.intOptionValue(mode.option, value) : options.optionValue(mode.option) != nullptr;
    if (selected) return mode;
  }
  return none;
}

} // namespace qz7
