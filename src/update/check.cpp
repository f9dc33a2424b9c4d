// SPDX-License-Identifier: ISC
#include "update/check.hpp"

#include "device/crontable.hpp"
#include "device/paths.hpp"
#include "device/store.hpp"
#include "files.hpp"
#include "logger.hpp"
#include "update/autocheck.hpp"
#include "update/download.hpp"
#include "update/script.hpp"

#include <memory>
#include <unistd.h>

namespace qz7 {

using namespace device;

static void checkDone(ToolContext& ctx, const UpdateCheck& check, JsonReply reply, ErrorPtr error, UpdateInfo info);
static void noteCheckResult(ToolContext& ctx, JsonReply reply, const UpdateInfo& info, JsonObjectPtr answer);

void checkForUpdate(ToolContext& ctx, const UpdateCheck& check, JsonReply reply) {
  queryUpdateServer(ctx, check.autocheck, [&ctx, check, reply](ErrorPtr error, UpdateInfo info) {
    checkDone(ctx, check, reply, error, info);
  });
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

namespace {

// The probe result file this run wrote, held open until the check ends: the file at the name is
// ours only while it is this very file (or, replaced by the script, one of root's with one link).
struct WrittenProbeResult {
  int fd = -1;
  WrittenProbeResult() = default;
  WrittenProbeResult(const WrittenProbeResult&) = delete;
  WrittenProbeResult& operator=(const WrittenProbeResult&) = delete;
  ~WrittenProbeResult() {
    if (fd >= 0) close(fd);
  }
};
using ProbeResult = std::shared_ptr<WrittenProbeResult>;

} // namespace

static void probeDone(ToolContext& ctx, const UpdateCheck& check, JsonReply reply, ErrorPtr error, UpdateInfo info,
                      const ProbeResult& written) {
  if (Error::isOK(error)) {
    LOG(LOG_NOTICE, "Successfully executed update script in probing mode");
    // The script may have changed the answer, or withdrawn the offer by removing "result". What
    // stands there now is believed only when root wrote it: a second name someone gave our own
    // file changes nothing about who could write it.
    JsonObjectPtr answer;
    Result<int> fd = openMadeFile(tmp::probeResult, written->fd);
    if (fd) {
      answer = JsonObject::parseDescriptor(*fd).valueOr(nullptr);
      close(*fd);
    }
    if (!answer || !answer->member("result")) info.fwkey = 0;
    noteCheckResult(ctx, reply, info, answer);
  } else if (ExecError::statusOf(error) == 2) {
    LOG(LOG_NOTICE, "probe exitcode==2 -> re-identify and re-run update check");
    ctx.reloadDefinitions([&ctx, check, reply]() { checkForUpdate(ctx, check, reply); });
  } else {
    reply.endWithoutAnswer(1);
  }
}

static void probe(ToolContext& ctx, const UpdateCheck& check, JsonReply reply, const UpdateInfo& info,
                  JsonObjectPtr answer) {
  // The script reads the answer from there, and we read back what it left: without the file an
  // offer would come back as "no new version".
  ProbeResult result = std::make_shared<WrittenProbeResult>();
  ErrorPtr written = createFileAnew(tmp::probeResult, 0644, result->fd, answer->jsonText(0));
  if (!Error::isOK(written)) {
    LOG(LOG_ERR, "Cannot write the probe result file %s: %s", tmp::probeResult, written->descriptionText());
    reply.endWithoutAnswer(1);
    return;
  }
  ComponentDownload script{"udscript", info.fwkey, tmp::updateScript, true, info.autocheck, info.filesize};
  script.showProgress = check.showProgress;
  downloadComponent(ctx, script, [&ctx, check, reply, info, result](ErrorPtr error, uint32_t, uint32_t) {
    if (!Error::isOK(error)) {
      LOG(LOG_ERR, "Cannot download the update check script: %s", error->descriptionText());
      reply.endWithoutAnswer(1);
      return;
    }
    LOG(LOG_NOTICE, "Successfully downloaded update check script");
    ScriptRun run;
    run.fwkey = info.fwkey;
    run.phase = "probe";
    runUpdateScript(ctx, run, [&ctx, check, reply, info, result](ErrorPtr scriptError) {
      probeDone(ctx, check, reply, scriptError, info, result);
    });
  });
}

static void checkDone(ToolContext& ctx, const UpdateCheck& check, JsonReply reply, ErrorPtr error, UpdateInfo info) {
  if (!Error::isOK(error)) {
    reply.endWithError(error);
    return;
  }
  LOG(LOG_NOTICE,
      "update check answer: fwkey=%lld, version=%s, feed=%s, update script filesize=%d, CRC32=%u/0x%08X, "
      "updatetime[S]=%d, probe=%s%d",
      static_cast<long long>(info.fwkey), info.version.c_str(), info.feed.c_str(), static_cast<int>(info.filesize),
      info.crc32, info.crc32, info.updatetime, info.hasProbe ? "" : "<not sent>", info.probe ? 1 : 0);
  JsonObjectPtr answer = checkAnswer(info);
  if (info.probe) {
    lockUpdateScript(ctx, [&ctx, check, reply, info, answer](ErrorPtr error) {
      if (!Error::isOK(error)) {
        reply.endWithError(error);
        return;
      }
      probe(ctx, check, reply, info, answer);
    });
    return;
  }
  noteCheckResult(ctx, reply, info, answer);
}

// A new version is alerted once; recorded only once its alert is on flash, so that a version
// whose alert could not be stored (a full flash) is alerted by the next automatic check.
static void alertOnce(const UpdateInfo& info, const JsonObjectPtr& answer) {
  std::string alerted;
  readFirstLine(flash::lastAlertedVersion, alerted);
  if (alerted == info.version) return;
  JsonObjectPtr alert = JsonObject::makeObject();
  alert->setMember("type", JsonObject::makeString("updateavailable"));
  alert->setMember("checkresponse", answer);
  alert->setMember("id", JsonObject::makeString("newversion"));
  // Not recorded, the version is alerted once more by the next automatic check.
  if (Error::isOK(Store::device().storeAlert("newversion", alert)))
    replaceFile(flash::lastAlertedVersion, info.version, 0644).ignore();
}

static void noteCheckResult(ToolContext&, JsonReply reply, const UpdateInfo& info, JsonObjectPtr answer) {
  // A key with the top bit set is no key the server hands out for real.
  if (info.fwkey == 0 || static_cast<int64_t>(info.fwkey) < 0) {
    removeFile(flash::nextVersion).ignore();
  } else {
    std::string recorded;
    readFirstLine(flash::nextVersion, recorded);
    if (recorded != info.version) {
      // The answer stands without it; the web UI just does not see the version between runs.
      ErrorPtr written = replaceFile(flash::nextVersion, info.version, 0644);
      if (!Error::isOK(written)) LOG(LOG_ERR, "Cannot record the next version: %s", written->descriptionText());
    }
    if (info.autocheck) alertOnce(info, answer);
  }
  if (answer)
    reply.answer(answer);
  else
    reply.endWithoutAnswer(0);
}

// ---- JSON commands

void updateInfoCommand(ToolContext& ctx, const JsonRequest&, JsonReply reply) {
  // Without the mark the upgrade the user then asks for would be refused as a replay: say so now.
  // Only root can open it: a later run believes it by that, whatever names it has (upgrade.cpp).
  ErrorPtr marked = writeFileAnew(tmp::webUiCheckedUpdate, "ok", 0600);
  if (!Error::isOK(marked)) {
    LOG(LOG_ERR, "Cannot mark the web UI's update check: %s", marked->descriptionText());
    reply.error(makeError(1, std::string("Cannot mark the update check: ") + marked->message()));
    return;
  }
  checkForUpdate(ctx, UpdateCheck(), reply);
}

void autoCheckCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply) {
  if (JsonObjectPtr enabled = request.data->member("enabled")) {
    setAutoCheck(ctx, enabled->asBool()).ignore(); // answered ok whatever the table took, as always
    reply.ok();
  } else {
    reply.result(JsonObject::makeBool(autoCheckEnabled(device::sys::cronTable)));
  }
}

} // namespace qz7
