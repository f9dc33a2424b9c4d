/*
 * Parses the command line and picks the one mode that the program runs. mainEntry stores the
 * shared settings, then enters run(). startup either handles a mode straight away or loads the
 * definitions, whose completion callback leads to runSelectedMode. QZ7maintd_int checks its own
 * options first at both stages and passes the rest to QZ7maintd, so the order of the if chains
 * decides which mode wins when several options are given.
 */
#include "qz7maintd.hpp"

#include "config/power.hpp"
#include "config/remoteaccess.hpp"
#include "services/networktime.hpp"
#include "services/webrequest.hpp"
#include "update/autocheck.hpp"
#include "update/upgrade.hpp"
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/server.hpp"
#include "utils.hpp"

#include <cstdio>

namespace qz7 {

// Each row gives the short letter or 0, the long name, whether a value follows, and the help text.
// Where a value follows, the help text begins with the value's name and a semicolon. The row with
// the null name ends the table and must stay last.
const OptionDescriptor QZ7maintd::optionTable[] = {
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
    {0, "watchdog", true,
     "timeout in seconds;arm watchdog with given timeout. 0=disable, T=just retrigger/keepalive"},
    {0, "json", true, "jsonquery;process JSON config/maintainance command"},
    {0, "factoryreset", true,
     "mode;factory reset, mode: 1=reset dS settings, 2=reset network settings, 3=reset both"},
    {0, "defs", false, "output all platform, product and unit defs as shell var assignments"},
    {0, "defsdir", true, "dir;directory where to read .defs files and pubkey from, defaults to /etc/"},
    {'i', "deviceinfo", false, "human readable device info"},
    {'l', "loglevel", true, "level;set max level of log message detail to show on stderr"},
    {0, "deltatstamps", false, "show timestamp delta between log lines"},
    {'V', "version", false, "show version"},
    {'h', "help", false, "show this text"},
    {0, nullptr, false, nullptr},
};

int QZ7maintd::mainEntry(int argc, char** argv) {
  setOptionTable("Usage: %1$s [options]\n", optionTable);
  if (parseArguments(argc, argv)) {
    if (optionCount() > 0) {
      if (const char* dir = optionValue("defsdir")) {
        defsDir_ = dir;
        // Makes the directory usable as a plain prefix for file names: /tmp/defs becomes
        // /tmp/defs/. An empty value stays empty, because a slash alone would mean the root
        // directory.
        if (!defsDir_.empty() && defsDir_.back() != '/') defsDir_ += '/';
      }
      long level = 0;
      // A level that can't be read or lies outside 0 to 7 falls back to 0, so 9 gives 0, not 7.
      if (!intOptionValue("loglevel", level) || level < 0 || level > 7) level = 0;
      globalLogger.setLevel(static_cast<int>(level));
      globalLogger.setErrorLevel(static_cast<int>(level), false);
      globalLogger.setDeltaTimestamps(optionValue("deltatstamps") != nullptr);
    } else {
      printUsage();
      exitWith(0);
    }
  }
  return run();
}

void QZ7maintd::startup() {
  loadDefinitions([this]() { runSelectedMode(); });
}

void QZ7maintd::runSelectedMode() {
  long mode;
  if (const char* json = optionValue("json")) {
    processJsonCall(json);
  } else if (optionValue("deviceinfo")) {
    printDeviceInfo();
  } else if (optionValue("defs")) {
    printDefinitions();
  } else if (intOptionValue("factoryreset", mode)) {
    factoryReset(*this, static_cast<int>(mode));
  } else {
    // Reached when no option names a mode, for example with --loglevel alone; the status 1 tells
    // the caller that nothing was done.
    exitWith(1);
  }
}

// ---- QZ7maintd_int

void QZ7maintd_int::startup() {
  // These three modes are chosen before any definitions are loaded, so their code can't count on
  // values from the map.
  if (const char* wd = optionValue("watchdog")) {
    runWatchdogMode(watchdog_, wd, [this](int seconds) { armWatchdog(seconds); });
    exitWith(0); // whatever the device did
  } else if (const char* server = optionValue("networktime")) {
    queryNetworkTime(*this, timerTicket_, server);
  } else if (optionValue("webreq")) {
    runWebRequestMode(*this);
  } else {
    QZ7maintd::startup();
  }
}

void QZ7maintd_int::runSelectedMode() {
  long value;
  // The test is on whether a number was given, not on the number itself, since --kitename 0 is a
  // valid request for a permanent link.
  if (intOptionValue("kitename", value)) {
    printKiteName(*this, value);
  } else if (const char* kitefor = optionValue("kitefor")) {
    printKiteNameFor(*this, kitefor, optionValue("prodid"));
  } else if (optionValue("checkforupdate")) {
    checkForUpdate(*this, optionValue("autocheck") != nullptr);
  } else if (const char* text = optionValue("reporterror")) {
    reportUpdateError(*this, text);
  } else if (optionValue("firmwareupgrade")) {
    startUpgrade(*this, optionValue("autocheck") != nullptr);
  } else if (optionValue("download")) {
    runDownloadMode(*this);
  } else {
    QZ7maintd::runSelectedMode();
  }
}

void QZ7maintd_int::modeNotAvailable(const char* mode) {
  exitWithError(TextError::withText("--%s is not available in this build", mode));
}

void QZ7maintd_int::addDerivedDefinitions() {
  // The base goes first, so that what it adds can be used in the links and comparisons below.
  QZ7maintd::addDerivedDefinitions();
  std::string query = "gtin=" + definitionText("PRODUCT_GTIN") + "&feed=" + definitionText("FIRMWARE_FEED");
  std::string site = std::string("http://") + QZ7_MAKER_DOMAIN;
  // Values already set, such as those from a .defs file, are kept. With GTIN 123 and feed prod the
  // query is gtin=123&feed=prod.
  setDefinitionIfMissing("PRODUCT_INFORMATION_PAGE_LINK", site + "/automation?" + query);
  setDefinitionIfMissing("PRODUCT_COMPATIBILITY_PAGE_LINK", site + "/automation/info.php?" + query);
  setDefinitionIfMissing("PRODUCT_RELEASENOTES_PAGE_LINK", site + "/automation/info.php/releasenotes?" + query +
                                                               "&currentversion=" +
                                                               definitionText("FIRMWARE_VERSION"));
  setDefinitionIfMissing("PRODUCT_WEBADMIN_USER", "devhubadmin");
  std::string next;
  // An unreadable file and a next version equal to the running one both mean that no update is
  // waiting: with 2.1 in both places the status becomes empty.
  if (!readFirstLine("/flash/qz7nextversion", next) || next == definitionText("FIRMWARE_VERSION")) next.clear();
  // Overwrites unconditionally, unlike the links, because the status must show the present state
  // rather than a value loaded earlier.
  setDefinition("STATUS_NEXT_FIRMWARE", next);
  setDefinition("STATUS_AUTOCHECK", autoCheckState(*this, false, false) ? "1" : "0");
}

} // namespace qz7
