#include "app/qz7maintd.hpp"

#include "app/modes.hpp"
#include "definitions/keys.hpp"
#include "definitions/loader.hpp"
#include "update/autocheck.hpp"
#include "utils.hpp"

namespace qz7 {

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

QZ7maintd::QZ7maintd()
    : watchdog_(mainLoop), webClient_(new JsonWebClient(mainLoop)),
      context_(mainLoop, *this, defsDir_, defs_, leds_, watchdog_, *webClient_, timer_, scriptLock_,
               [this](ToolContext::Done done) { loadDefinitions(std::move(done)); }) {}

int QZ7maintd::mainEntry(int argc, char** argv) {
  setOptionTable("Usage: %1$s [options]\n", optionTable);
  if (parseArguments(argc, argv)) {
    if (optionCount() > 0) {
      if (const char* dir = optionValue("defsdir")) {
        defsDir_ = dir;
        if (!defsDir_.empty() && defsDir_.back() != '/') defsDir_ += '/';
      }
      long level = 0;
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
  const RunMode& mode = selectRunMode(*this);
  RunEnd run(*this);
  if (!mode.needsDefinitions) {
    mode.start(context_, *this, run);
    return;
  }
  loadDefinitions([this, &mode, run]() { mode.start(context_, *this, run); });
}

// ---- definitions

void QZ7maintd::loadDefinitions(std::function<void()> done) {
  defs_.clear();
  if (!prepareDefinitions()) {
    done();
    return;
  }
  loadDefinitionStages(mainLoop, defsDir_, defs_, [this, done]() {
    addDerivedDefinitions();
    done();
  });
}

bool QZ7maintd::prepareDefinitions() {
  defs_.setDefinition(def::STATUS_TIME, MainLoop::formatLocalTime("%Y-%m-%d %H:%M:%S", MainLoop::now()));
  return true;
}

void QZ7maintd::addDerivedDefinitions() {
  defs_.setDefinitionIfMissing(def::PRODUCT_COPYRIGHT_YEARS, "2013-" + MainLoop::formatLocalTime("%Y", MainLoop::now()));
  defs_.setDefinitionIfMissing(def::PRODUCT_COPYRIGHT_HOLDER, QZ7_MAKER_DOMAIN);
}

void QZ7maintd_int::addDerivedDefinitions() {
  QZ7maintd::addDerivedDefinitions();
  Definitions& defs = context().defs;
  std::string query =
      "gtin=" + defs.definitionText(def::PRODUCT_GTIN) + "&feed=" + defs.definitionText(def::FIRMWARE_FEED);
  std::string site = std::string("http://") + QZ7_MAKER_DOMAIN;
  defs.setDefinitionIfMissing(def::PRODUCT_INFORMATION_PAGE_LINK, site + "/automation?" + query);
  defs.setDefinitionIfMissing(def::PRODUCT_COMPATIBILITY_PAGE_LINK, site + "/automation/info.php?" + query);
  defs.setDefinitionIfMissing(def::PRODUCT_RELEASENOTES_PAGE_LINK,
                              site + "/automation/info.php/releasenotes?" + query + "&currentversion=" +
                                  defs.definitionText(def::FIRMWARE_VERSION));
  defs.setDefinitionIfMissing(def::PRODUCT_WEBADMIN_USER, "devhubadmin");
  std::string next;
  if (!readFirstLine(device::flash::nextVersion, next) || next == defs.definitionText(def::FIRMWARE_VERSION))
    next.clear();
  defs.setDefinition(def::STATUS_NEXT_FIRMWARE, next);
  defs.setDefinition(def::STATUS_AUTOCHECK, autoCheckEnabled() ? "1" : "0");
}

} // namespace qz7
