#include "update/upgrade.hpp"

#include "definitions/keys.hpp"
#include "device/paths.hpp"
#include "update/download.hpp"
#include "update/script.hpp"
#include "update/server.hpp"
#include "utils.hpp"

#include <unistd.h>

namespace qz7 {

namespace {

constexpr MLTime successDisplayTime = 3 * Second;

void upgradeDone(ToolContext& ctx, ErrorPtr error) {
  ctx.leds.green().holdOff();
  ctx.leds.red().holdOff();
  if (Error::isOK(error)) {
    ctx.logger.log(LOG_NOTICE, "Upgrade script terminated successfully");
    ctx.leds.green().startBlinking(-1, 400 * MilliSecond, 80);
    ctx.loop.scheduleIn(
        ctx.timer,
        [&ctx](MLTimer&, MLTime) {
          ctx.leds.showOutcome(true);
          ctx.exitWith(0);
        },
        successDisplayTime);
    return;
  }
  ctx.logger.log(LOG_ERR, "Upgrade failed: %s", error->descriptionText());
  ctx.leds.red().startBlinking(-1, 400 * MilliSecond, 80);
  reportUpdateError(ctx, error->descriptionText()); // ends the program once answered
}

// The script may have left the device unbootable: stay alive, flash red, keep the watchdog
// fed, so that the device can still be reached (ssh) until someone intervenes.
void enterFatalState(ToolContext& ctx) {
  ctx.logger.log(LOG_CRIT, "Fatal: upgrade failed, device possibly non-bootable -> keep running, red error flash, "
                           "ssh might still be used");
  ctx.leds.green().holdOff();
  ctx.leds.red().startBlinking(-1, 100 * MilliSecond, 30);
  ctx.watchdog.arm(30);
  ctx.watchdog.startTicker(ctx.timer);
}

ScriptRun scriptRun(const UpdateInfo& info, const char* phase) {
  ScriptRun run;
  run.fwkey = info.fwkey;
  run.version = info.version;
  run.feed = info.feed;
  run.phase = phase;
  return run;
}

void upgradeScriptDone(ToolContext& ctx, const UpdateInfo& info, ErrorPtr error) {
  long status = ExecError::statusOf(error);
  if (status > 0) {
    error = new ExecError(status, stringFormat("Upgrade script returned with exit status = %ld", status));
    if (status == 2) {
      ctx.logger.log(LOG_NOTICE, "Update script returned exit code 2 -> requests second phase: transfer control to "
                                 "upgrade script via exec");
      ctx.leds.green().holdOn();
      ctx.leds.red().holdOn();
      ScriptRun run = scriptRun(info, "exec");
      run.replaceProcess = true;
      runUpdateScript(ctx, run, [&ctx](ErrorPtr e) { upgradeDone(ctx, e); });
      return;
    }
    if (status >= 99) {
      enterFatalState(ctx);
      return;
    }
  }
  upgradeDone(ctx, error);
}

void runUpgradeScript(ToolContext& ctx, const UpdateInfo& info) {
  ctx.logger.log(LOG_NOTICE, "calling upgrade script as a subprocess (prepare or all-in-one step)");
  runUpdateScript(ctx, scriptRun(info, info.hasProbe ? "prepare" : nullptr),
                  [&ctx, info](ErrorPtr e) { upgradeScriptDone(ctx, info, e); });
}

void installProbeDone(ToolContext& ctx, const UpdateInfo& info, ErrorPtr error) {
  if (Error::isOK(error)) {
    runUpgradeScript(ctx, info);
  } else if (ExecError::statusOf(error) == 2) {
    ctx.logger.log(LOG_NOTICE, "installprobe exitcode==2 -> re-identify and re-run upgrade");
    bool autocheck = info.autocheck;
    ctx.reloadDefinitions([&ctx, autocheck]() { startUpgrade(ctx, autocheck); });
  } else {
    upgradeDone(ctx, error);
  }
}

void scriptDownloaded(ToolContext& ctx, const UpdateInfo& info, ErrorPtr error) {
  if (!Error::isOK(error)) {
    upgradeDone(ctx, error);
    return;
  }
  ctx.logger.log(LOG_NOTICE, "Successfully downloaded update script");
  ctx.leds.red().holdOn();
  ctx.leds.green().startBlinking(-1, 200 * MilliSecond, 60);
  if (info.probe) {
    runUpdateScript(ctx, scriptRun(info, "installprobe"), [&ctx, info](ErrorPtr e) { installProbeDone(ctx, info, e); });
  } else {
    runUpgradeScript(ctx, info);
  }
}

void servicesStopped(ToolContext& ctx, const UpdateInfo& info, ErrorPtr error) {
  // runit's sv counts the services it could not stop in its exit status (1..99); 100 and up
  // are its own failures.
  long status = ExecError::statusOf(error);
  if (status < 0 || status >= 100) {
    upgradeDone(ctx, makeError(1, std::string("Cannot stop services: ") + error->descriptionText()));
    return;
  }
  lockUpdateScript(ctx, [&ctx, info]() {
    ComponentDownload script{"udscript", info.fwkey, device::tmp::updateScript, true, info.autocheck};
    downloadComponent(ctx, script, [&ctx, info](ErrorPtr e, uint32_t, uint32_t) { scriptDownloaded(ctx, info, e); });
  });
}

void upgradeCheckDone(ToolContext& ctx, ErrorPtr, UpdateInfo info) {
  // A failed check has been logged already; for the upgrade it means "nothing to do".
  if (info.fwkey == 0) {
    ctx.leds.red().setActive(false);
    ctx.leds.green().setActive(true);
    ctx.exitWith(0);
    return;
  }
  ctx.logger.log(LOG_NOTICE,
                 "update check answer: fwkey=%lld, version=%s, update script filesize=%d, CRC32=%u/0x%08X, "
                 "updatetime[S]=%d, probe=%s%d",
                 static_cast<long long>(info.fwkey), info.version.c_str(), static_cast<int>(info.filesize),
                 info.crc32, info.crc32, info.updatetime, info.hasProbe ? "" : "<not sent>", info.probe ? 1 : 0);
  ctx.logger.log(LOG_NOTICE, "preparing for download - shutting down services");
  ctx.loop.fork_and_shell([&ctx, info](ErrorPtr e, const std::string&) { servicesStopped(ctx, info, e); },
                          device::service::stopAll);
}

} // namespace

void startUpgrade(ToolContext& ctx, bool autocheck) {
  unlink(device::flash::nextVersion);
  ctx.setUpStatusLeds();
  ctx.leds.red().setActive(true);
  ctx.leds.green().startBlinking(-1, 200 * MilliSecond, 90);
  queryUpdateServer(ctx, autocheck, [&ctx](ErrorPtr e, UpdateInfo info) { upgradeCheckDone(ctx, e, info); });
}

void firmwareUpgradeCommand(ToolContext& ctx, const JsonRequest&, JsonReply reply) {
  // The web UI's mark of its own check, where there is one, decides; else the definition.
  std::string mark;
  bool checked = readFirstLine(device::tmp::webUiCheckedUpdate, mark)
                     ? isTrueText(mark)
                     : ctx.defs.definitionIsTrue(def::STATUS_WEB_UI_FWCHECK);
  if (!checked) {
    reply.error(makeError(1, "Must check for update before launching it (request replay prevention)"));
    return;
  }
  if (!reply.answerOkAndDetach()) return;
  ctx.loop.fork_and_shell([&ctx](ErrorPtr, const std::string&) { startUpgrade(ctx, false); },
                          device::service::stopAllButWebServer);
}

} // namespace qz7
