// SPDX-License-Identifier: ISC
#include "update/upgrade.hpp"

#include "definitions/keys.hpp"
#include "device/paths.hpp"
#include "files.hpp"
#include "strings.hpp"
#include "update/download.hpp"
#include "update/script.hpp"
#include "update/server.hpp"

#include <memory>
#include <unistd.h>

namespace qz7 {

namespace {

constexpr MLTime successDisplayTime = 3 * Second;

// sv reports on each service: to the debug log, not to our standard output, which carries results.
ChildOptions svOptions() {
  return ChildOptions().collectingOutput();
}

/// One upgrade from its check on: how it was started, what was offered, whether the services
/// are down, and the run it ends.
struct UpgradeRun {
  UpgradeStart start;
  UpdateInfo info;
  bool servicesStopped = false;
  RunEnd ending;
  UpgradeRun(const UpgradeStart& s, RunEnd e) : start(s), servicesStopped(s.servicesStopped), ending(std::move(e)) {}
};
using Run = std::shared_ptr<UpgradeRun>;

// After a failure the device must not stay without its services (the web UI among them): the
// user could not even try again. Started again, whatever sv makes of it; then `next`.
void restartServices(ToolContext& ctx, const Run& run, std::function<void()> next) {
  if (!run->servicesStopped) {
    next();
    return;
  }
  run->servicesStopped = false;
  OLOG(ctx.logger, LOG_NOTICE, "starting the services again");
  ctx.loop.fork_and_shell([next](ErrorPtr, const std::string&) { next(); }, device::service::startAll, svOptions());
}

void upgradeDone(ToolContext& ctx, const Run& run, ErrorPtr error) {
  ctx.leds.green().holdOff();
  ctx.leds.red().holdOff();
  if (Error::isOK(error)) {
    OLOG(ctx.logger, LOG_NOTICE, "Upgrade script terminated successfully");
    ctx.leds.green().startBlinking(-1, 400 * MilliSecond, 80);
    ctx.loop.scheduleIn(
        ctx.timer,
        [&ctx, run](MLTimer&, MLTime) {
          ctx.leds.showOutcome(true);
          run->ending.end(0);
        },
        successDisplayTime);
    return;
  }
  OLOG(ctx.logger, LOG_ERR, "Upgrade failed: %s", error->descriptionText());
  ctx.leds.red().startBlinking(-1, 400 * MilliSecond, 80);
  std::string text = error->descriptionText();
  restartServices(ctx, run, [&ctx, run, text]() { reportUpdateError(ctx, text, run->ending); }); // ends once answered
}

// The script may have left the device unbootable: stay alive, flash red, keep the watchdog
// fed, so that the device can still be reached (ssh) until someone intervenes. The services
// stay as the script left them.
void enterFatalState(ToolContext& ctx) {
  OLOG(ctx.logger, LOG_CRIT,
       "Fatal: upgrade failed, device possibly non-bootable -> keep running, red error flash, "
       "ssh might still be used");
  ctx.leds.green().holdOff();
  // One time base for both rhythms: every fifth feed falls on a flash and shares its wake-up.
  MLTime start = MainLoop::now();
  ctx.leds.red().startBlinking(-1, 100 * MilliSecond, 30, start);
  // A device that refuses the timeout (logged) is still fed, at whatever timeout it keeps.
  ctx.watchdog.arm(30).ignore();
  ctx.watchdog.startTicker(ctx.timer, start);
}

ScriptRun scriptRun(const UpdateInfo& info, const char* phase) {
  ScriptRun script;
  script.fwkey = info.fwkey;
  script.version = info.version;
  script.feed = info.feed;
  script.phase = phase;
  return script;
}

void upgradeScriptDone(ToolContext& ctx, const Run& run, ErrorPtr error) {
  long status = ExecError::statusOf(error);
  if (status > 0) {
    error = new ExecError(status, stringFormat("Upgrade script returned with exit status = %ld", status));
    if (status == 2) {
      OLOG(ctx.logger, LOG_NOTICE,
           "Update script returned exit code 2 -> requests second phase: transfer control to "
           "upgrade script via exec");
      ctx.leds.green().holdOn();
      ctx.leds.red().holdOn();
      ScriptRun script = scriptRun(run->info, "exec");
      script.replaceProcess = true;
      runUpdateScript(ctx, script, [&ctx, run](ErrorPtr e) { upgradeDone(ctx, run, e); });
      return;
    }
    if (status >= 99) {
      enterFatalState(ctx);
      return;
    }
  }
  upgradeDone(ctx, run, error);
}

void runUpgradeScript(ToolContext& ctx, const Run& run) {
  OLOG(ctx.logger, LOG_NOTICE, "calling upgrade script as a subprocess (prepare or all-in-one step)");
  runUpdateScript(ctx, scriptRun(run->info, run->info.hasProbe ? "prepare" : nullptr),
                  [&ctx, run](ErrorPtr e) { upgradeScriptDone(ctx, run, e); });
}

void installProbeDone(ToolContext& ctx, const Run& run, ErrorPtr error) {
  if (Error::isOK(error)) {
    runUpgradeScript(ctx, run);
  } else if (ExecError::statusOf(error) == 2) {
    OLOG(ctx.logger, LOG_NOTICE, "installprobe exitcode==2 -> re-identify and re-run upgrade");
    ctx.reloadDefinitions([&ctx, run]() {
      UpgradeStart again = run->start;
      again.servicesStopped = run->servicesStopped;
      startUpgrade(ctx, again, run->ending);
    });
  } else {
    upgradeDone(ctx, run, error);
  }
}

void scriptDownloaded(ToolContext& ctx, const Run& run, ErrorPtr error) {
  if (!Error::isOK(error)) {
    upgradeDone(ctx, run, error);
    return;
  }
  OLOG(ctx.logger, LOG_NOTICE, "Successfully downloaded update script");
  ctx.leds.red().holdOn();
  ctx.leds.green().startBlinking(-1, 200 * MilliSecond, 60);
  if (run->info.probe) {
    runUpdateScript(ctx, scriptRun(run->info, "installprobe"),
                    [&ctx, run](ErrorPtr e) { installProbeDone(ctx, run, e); });
  } else {
    runUpgradeScript(ctx, run);
  }
}

ComponentDownload updateScriptDownload(const Run& run) {
  ComponentDownload script;
  script.component = "udscript";
  script.fwkey = run->info.fwkey;
  script.path = device::tmp::updateScript;
  script.executable = true;
  script.autocheck = run->start.autocheck;
  script.announcedSize = run->info.filesize;
  script.showProgress = run->start.showProgress;
  return script;
}

void servicesStopped(ToolContext& ctx, const Run& run, int target, ErrorPtr error) {
  run->servicesStopped = true;
  // runit's sv counts the services it could not stop in its exit status (1..99); 100 and up
  // are its own failures.
  long status = ExecError::statusOf(error);
  if (status < 0 || status >= 100) {
    close(target);
    upgradeDone(ctx, run, makeError(1, std::string("Cannot stop services: ") + error->descriptionText()));
    return;
  }
  downloadInto(ctx, updateScriptDownload(run), target,
               [&ctx, run](ErrorPtr e, uint32_t, uint32_t) { scriptDownloaded(ctx, run, e); });
}

// Nothing the services' stop could be undone by may fail after it: the script's lock is ours
// and its file made before they go down.
void prepareAndStopServices(ToolContext& ctx, const Run& run) {
  lockUpdateScript(ctx, [&ctx, run](ErrorPtr error) {
    int target = -1;
    if (Error::isOK(error)) {
      Result<int> file = openDownloadTarget(updateScriptDownload(run));
      if (file)
        target = *file;
      else
        error = file.error();
    }
    if (!Error::isOK(error)) {
      upgradeDone(ctx, run, error);
      return;
    }
    OLOG(ctx.logger, LOG_NOTICE, "preparing for download - shutting down services");
    ctx.loop.fork_and_shell(
        [&ctx, run, target](ErrorPtr e, const std::string&) { servicesStopped(ctx, run, target, e); },
        device::service::stopAll, svOptions());
  });
}

void upgradeCheckDone(ToolContext& ctx, const Run& run, ErrorPtr, UpdateInfo info) {
  // A failed check has been logged already; for the upgrade it means "nothing to do".
  if (info.fwkey == 0) {
    ctx.leds.red().setActive(false);
    ctx.leds.green().setActive(true);
    restartServices(ctx, run, [run]() { run->ending.end(0); });
    return;
  }
  run->info = info;
  OLOG(ctx.logger, LOG_NOTICE,
       "update check answer: fwkey=%lld, version=%s, update script filesize=%d, CRC32=%u/0x%08X, "
       "updatetime[S]=%d, probe=%s%d",
       static_cast<long long>(info.fwkey), info.version.c_str(), static_cast<int>(info.filesize), info.crc32,
       info.crc32, info.updatetime, info.hasProbe ? "" : "<not sent>", info.probe ? 1 : 0);
  prepareAndStopServices(ctx, run);
}

} // namespace

void startUpgrade(ToolContext& ctx, const UpgradeStart& start, RunEnd ending) {
  Run run = std::make_shared<UpgradeRun>(start, std::move(ending));
  removeFile(device::flash::nextVersion).ignore();
  ctx.setUpStatusLeds();
  ctx.leds.red().setActive(true);
  ctx.leds.green().startBlinking(-1, 200 * MilliSecond, 90);
  queryUpdateServer(ctx, start.autocheck,
                    [&ctx, run](ErrorPtr e, UpdateInfo info) { upgradeCheckDone(ctx, run, e, info); });
}

void firmwareUpgradeCommand(ToolContext& ctx, const JsonRequest&, JsonReply reply) {
  // The web UI's mark of its own check, where there is one, decides; else the definition. The
  // mark counts when root alone can open it, as "updateinfo" makes it: a second name that
  // someone gave it since changes nothing, and a file of root's that others may read (the user
  // level, say), planted by link before the first check since start, is no mark.
  std::string mark;
  bool checked = readPrivateFirstLine(device::tmp::webUiCheckedUpdate, mark)
                     ? isTrueText(mark)
                     : ctx.defs.definitionIsTrue(def::STATUS_WEB_UI_FWCHECK);
  if (!checked) {
    reply.error(makeError(1, "Must check for update before launching it (request replay prevention)"));
    return;
  }
  if (!reply.answerOkAndDetach("Cannot fork upgrade process")) return;
  // The detached child's run: the reply, answered by the parent, ends it. The daemons go down
  // only once the script's lock is ours: stopped first, they would stay down for as long as
  // another run's upgrade keeps us waiting.
  lockUpdateScript(ctx, [&ctx, reply](ErrorPtr error) {
    if (!Error::isOK(error)) {
      ctx.logger.log(LOG_ERR, "Upgrade failed: %s", error->descriptionText());
      reportUpdateError(ctx, error->descriptionText(), reply); // ends once answered
      return;
    }
    ctx.loop.fork_and_shell(
        [&ctx, reply](ErrorPtr, const std::string&) {
          UpgradeStart start;
          start.servicesStopped = true;
          startUpgrade(ctx, start, reply);
        },
        device::service::stopAllButWebServer, svOptions());
  });
}

} // namespace qz7
