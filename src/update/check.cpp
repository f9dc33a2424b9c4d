#include "update/check.hpp"

#include "config/properties.hpp"
#include "logger.hpp"
#include "update/autocheck.hpp"
#include "update/download.hpp"
#include "update/script.hpp"
#include "utils.hpp"

#include <unistd.h>

namespace qz7 {

static const char* const nextVersionFile = "/flash/qz7nextversion";
static const char* const lastAlertedFile = "/flash/qz7lastalertedversion";
static const char* const probeResultFile = "/tmp/qz7udr.json";
static const char* const scriptFile = "/tmp/qz7uds.sh";
static const char* const webUiCheckedFile = "/tmp/qz7-webui-checked-update";

static void checkDone(QZ7maintd_int& app, ErrorPtr error, UpdateInfo info);
static void noteCheckResult(QZ7maintd_int& app, UpdateInfo info, JsonObjectPtr answer);

void checkForUpdate(QZ7maintd_int& app, bool autocheck) {
  queryUpdateServer(app, autocheck, [&app](ErrorPtr error, UpdateInfo info) { checkDone(app, error, info); });
}

JsonObjectPtr checkAnswer(const UpdateInfo& info) {
  if (info.fwkey == 0) return errorAnswer(ErrorPtr(new WebError(204, "no new version")));
  JsonObjectPtr offer = JsonObject::makeObject();
  offer->setMember("version", JsonObject::makeString(info.version));
  offer->setMember("feed", JsonObject::makeString(info.feed));
  offer->setMember("releasenotes", JsonObject::makeString(info.message));
  offer->setMember("updatetime", JsonObject::makeInt32(info.updatetime));
  return resultAnswer(offer);
}

static void probeDone(QZ7maintd_int& app, ErrorPtr error, UpdateInfo info) {
  if (Error::isOK(error)) {
    LOG(LOG_NOTICE, "Successfully executed update script in probing mode");
    // The script may have changed the answer, or withdrawn the offer by removing "result".
    JsonObjectPtr answer = JsonObject::parseFile(probeResultFile);
    if (!answer || !answer->member("result")) info.fwkey = 0;
    noteCheckResult(app, info, answer);
  } else if (Error::matches(error, "ExecError", 2)) {
    LOG(LOG_NOTICE, "probe exitcode==2 -> re-identify and re-run update check");
    bool autocheck = info.autocheck;
    app.loadDefinitions([&app, autocheck]() { checkForUpdate(app, autocheck); });
  } else {
    app.exitWith(1);
  }
}

static void probeScriptDownloaded(QZ7maintd_int& app, ErrorPtr error, UpdateInfo info) {
  if (!Error::isOK(error)) {
    app.exitWith(1);
    return;
  }
  LOG(LOG_NOTICE, "Successfully downloaded update check script");
  runUpdateScript(
      app, [&app, info](ErrorPtr scriptError) { probeDone(app, scriptError, info); }, info.fwkey, false, "probe");
}

static void checkDone(QZ7maintd_int& app, ErrorPtr error, UpdateInfo info) {
  if (!Error::isOK(error)) {
    app.exitWithError(error);
    return;
  }
  LOG(LOG_NOTICE,
      "update check answer: fwkey=%lld, version=%s, feed=%s, update script filesize=%d, CRC32=%u/0x%08X, "
      "updatetime[S]=%d, probe=%s%d",
      static_cast<long long>(info.fwkey), info.version.c_str(), info.feed.c_str(), static_cast<int>(info.filesize),
      info.crc32, info.crc32, info.updatetime, info.hasProbe ? "" : "<not sent>", info.probe ? 1 : 0);
  JsonObjectPtr answer = checkAnswer(info);
  if (info.probe) {
    lockUpdateScript(app, [&app, info, answer]() {
      // The script reads the answer from there, and we read back what it left: without the
      // file an offer would come back as "no new version".
      ErrorPtr written = writeFile(probeResultFile, answer->jsonText(0));
      if (!Error::isOK(written)) {
        LOG(LOG_ERR, "Cannot write the probe result file %s: %s", probeResultFile, written->descriptionText());
        app.exitWith(1);
        return;
      }
      downloadComponent(app, info.autocheck, "udscript", info.fwkey, scriptFile, true,
                        [&app, info](ErrorPtr downloadError, uint32_t, uint32_t) {
                          probeScriptDownloaded(app, downloadError, info);
                        });
    });
    return;
  }
  noteCheckResult(app, info, answer);
}

static void noteCheckResult(QZ7maintd_int& app, UpdateInfo info, JsonObjectPtr answer) {
  // A key with the top bit set is no key the server hands out for real.
  if (info.fwkey == 0 || static_cast<int64_t>(info.fwkey) < 0) {
    unlink(nextVersionFile);
  } else {
    std::string recorded;
    readFirstLine(nextVersionFile, recorded);
    if (recorded != info.version) {
      // The answer stands without it; the web UI just does not see the version between runs.
      ErrorPtr written = replaceFile(nextVersionFile, info.version, 0644);
      if (!Error::isOK(written)) LOG(LOG_ERR, "Cannot record the next version: %s", written->descriptionText());
    }
    if (info.autocheck) {
      std::string alerted;
      readFirstLine(lastAlertedFile, alerted);
      if (alerted != info.version) {
        JsonObjectPtr alert = JsonObject::makeObject();
        alert->setMember("type", JsonObject::makeString("updateavailable"));
        alert->setMember("checkresponse", answer);
        alert->setMember("id", JsonObject::makeString("newversion"));
        // Recorded only once the alert is on flash: a version whose alert could not be stored
        // (a full flash) is alerted by the next automatic check instead of never.
        ErrorPtr alertError;
        storeAlert(alert, nullptr, &alertError);
        // Not recorded, the version is alerted once more by the next automatic check.
        if (Error::isOK(alertError)) replaceFile(lastAlertedFile, info.version, 0644).ignore();
      }
    }
  }
  if (answer)
    app.sendJsonAnswer(answer);
  else
    app.exitWith(0);
}

// ---- JSON commands

ErrorPtr updateInfoCommand(QZ7maintd_int& app, const JsonObjectPtr&, const JsonObjectPtr&, JsonObjectPtr&) {
  // Without the mark the upgrade the user then asks for would be refused as a replay: say so now.
  ErrorPtr marked = writeFile(webUiCheckedFile, "ok");
  if (!Error::isOK(marked)) {
    LOG(LOG_ERR, "Cannot mark the web UI's update check: %s", marked->descriptionText());
    return makeError(1, std::string("Cannot mark the update check: ") + marked->message());
  }
  checkForUpdate(app, false);
  return ErrorPtr();
}

ErrorPtr autoCheckCommand(QZ7maintd_int& app, const JsonObjectPtr& data, const JsonObjectPtr&, JsonObjectPtr& answer) {
  if (JsonObjectPtr enabled = data->member("enabled")) {
    autoCheckState(app, true, enabled->asBool());
    answer = okAnswer();
  } else {
    answer = resultAnswer(JsonObject::makeBool(autoCheckState(app, false, false)));
  }
  return ErrorPtr();
}

} // namespace qz7
