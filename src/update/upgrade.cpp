#include "update/upgrade.hpp"

#include "config/indicators.hpp"
#include "update/download.hpp"
#include "update/script.hpp"
#include "update/server.hpp"
#include "utils.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace qz7 {

namespace {

const char* const nextVersionFile = "/flash/qz7nextversion";
const char* const scriptPath = "/tmp/qz7uds.sh";
const char* const webUiCheckedMarker = "/tmp/qz7-webui-checked-update";
constexpr MLTime successDisplayTime = 3 * Second;

void upgradeDone(QZ7maintd_int& app, ErrorPtr error) {
  app.greenIndicator()->holdOff();
  app.redIndicator()->holdOff();
  if (Error::isOK(error)) {
    app.log(LOG_NOTICE, "Upgrade script terminated successfully");
    app.greenIndicator()->startBlinking(-1, 400 * MilliSecond, 80);
    app.loop().scheduleIn(
        app.timerTicket(), [&app](MLTimer&, MLTime) { endWithIndicator(app, true); }, successDisplayTime);
    return;
  }
  app.log(LOG_ERR, "Upgrade failed: %s", error->descriptionText());
  app.redIndicator()->startBlinking(-1, 400 * MilliSecond, 80);
  reportUpdateError(app, error->descriptionText()); // ends the program once answered
}

// The script may have left the device unbootable: stay alive, flash red, keep the watchdog
// fed, so that the device can still be reached (ssh) until someone intervenes.
void enterFatalState(QZ7maintd_int& app) {
  app.log(LOG_CRIT, "Fatal: upgrade failed, device possibly non-bootable -> keep running, red error flash, ssh "
                    "might still be used");
  app.greenIndicator()->holdOff();
  app.redIndicator()->startBlinking(-1, 100 * MilliSecond, 30);
  app.armWatchdog(30);
  app.watchdog().startTicker(app.timerTicket());
}

void upgradeScriptDone(QZ7maintd_int& app, const UpdateInfo& info, ErrorPtr error) {
  if (Error::isOK(error)) {
    upgradeDone(app, ErrorPtr());
    return;
  }
  if (error->hasDomain("ExecError")) {
    long status = error->code();
    error = new ExecError(status, stringFormat("Upgrade script returned with exit status = %ld", status));
    if (status == 2) {
      app.log(LOG_NOTICE,
              "Update script returned exit code 2 -> requests second phase: transfer control to upgrade script via exec");
      app.greenIndicator()->holdOn();
      app.redIndicator()->holdOn();
      runUpdateScript(app, [&app](ErrorPtr e) { upgradeDone(app, e); }, info.fwkey, true, "exec");
      return;
    }
    if (status >= 99) {
      enterFatalState(app);
      return;
    }
  }
  upgradeDone(app, error);
}

void runUpgradeScript(QZ7maintd_int& app, const UpdateInfo& info) {
  app.log(LOG_NOTICE, "calling upgrade script as a subprocess (prepare or all-in-one step)");
  runUpdateScript(
      app, [&app, info](ErrorPtr e) { upgradeScriptDone(app, info, e); }, info.fwkey, false,
      info.hasProbe ? "prepare" : nullptr);
}

void installProbeDone(QZ7maintd_int& app, const UpdateInfo& info, ErrorPtr error) {
  if (Error::isOK(error)) {
    runUpgradeScript(app, info);
  } else if (Error::matches(error, "ExecError", 2)) {
    app.log(LOG_NOTICE, "installprobe exitcode==2 -> re-identify and re-run upgrade");
    bool autocheck = info.autocheck;
    app.loadDefinitions([&app, autocheck]() { startUpgrade(app, autocheck); });
  } else {
    upgradeDone(app, error);
  }
}

void scriptDownloaded(QZ7maintd_int& app, const UpdateInfo& info, ErrorPtr error) {
  if (!Error::isOK(error)) {
    upgradeDone(app, error);
    return;
  }
  app.log(LOG_NOTICE, "Successfully downloaded update script");
  app.redIndicator()->holdOn();
  app.greenIndicator()->startBlinking(-1, 200 * MilliSecond, 60);
  if (info.probe) {
    runUpdateScript(app, [&app, info](ErrorPtr e) { installProbeDone(app, info, e); }, info.fwkey, false,
                    "installprobe");
  } else {
    runUpgradeScript(app, info);
  }
}

void servicesStopped(QZ7maintd_int& app, const UpdateInfo& info, ErrorPtr error) {
  // runit's sv counts the services it could not stop in its exit status (1..99); 100 and up
  // are its own failures.
  bool accepted = Error::isOK(error) || (error->hasDomain("ExecError") && error->code() < 100);
  if (!accepted) {
    upgradeDone(app, makeError(1, std::string("Cannot stop services: ") + error->descriptionText()));
    return;
  }
  lockUpdateScript(app, [&app, info]() {
    downloadComponent(app, info.autocheck, "udscript", info.fwkey, scriptPath, true,
                      [&app, info](ErrorPtr e, uint32_t, uint32_t) { scriptDownloaded(app, info, e); });
  });
}

void upgradeCheckDone(QZ7maintd_int& app, ErrorPtr, UpdateInfo info) {
  // A failed check has been logged already; for the upgrade it means "nothing to do".
  if (info.fwkey == 0) {
    app.redIndicator()->setActive(false);
    app.greenIndicator()->setActive(true);
    app.exitWith(0);
    return;
  }
  app.log(LOG_NOTICE,
          "update check answer: fwkey=%lld, version=%s, update script filesize=%d, CRC32=%u/0x%08X, "
          "updatetime[S]=%d, probe=%s%d",
          static_cast<long long>(info.fwkey), info.version.c_str(), static_cast<int>(info.filesize), info.crc32,
          info.crc32, info.updatetime, info.hasProbe ? "" : "<not sent>", info.probe ? 1 : 0);
  app.upgradeTarget().version = info.version;
  app.upgradeTarget().feed = info.feed;
  app.log(LOG_NOTICE, "preparing for download - shutting down services");
  app.loop().fork_and_shell([&app, info](ErrorPtr e, const std::string&) { servicesStopped(app, info, e); },
                            "sv stop qz7mbrd devhubd qz7web");
}

void reopenStdio() {
  int in = open("/dev/null", O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, STDIN_FILENO);
  if (out >= 0) {
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }
  for (int fd : {in, out})
    if (fd > STDERR_FILENO) close(fd);
}

} // namespace

void startUpgrade(QZ7maintd_int& app, bool autocheck) {
  unlink(nextVersionFile);
  setUpIndicators(app);
  app.redIndicator()->setActive(true);
  app.greenIndicator()->startBlinking(-1, 200 * MilliSecond, 90);
  queryUpdateServer(app, autocheck, [&app](ErrorPtr e, UpdateInfo info) { upgradeCheckDone(app, e, info); });
}

ErrorPtr firmwareUpgradeCommand(QZ7maintd_int& app, const JsonObjectPtr&, const JsonObjectPtr&,
                                JsonObjectPtr& answer) {
  std::string checked;
  if (readFirstLine(webUiCheckedMarker, checked)) app.setDefinition("STATUS_WEB_UI_FWCHECK", checked);
  if (!app.definitionIsTrue("STATUS_WEB_UI_FWCHECK"))
    return makeError(1, "Must check for update before launching it (request replay prevention)");
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return makeError(1, "Cannot fork upgrade process");
  if (pid > 0) {
    answer = okAnswer(); // the parent answers and ends
    return ErrorPtr();
  }
  // The child carries on alone: no terminal, its own session, its own signal records.
  reopenStdio();
  setsid();
  app.forkedChild();
  app.loop().fork_and_shell([&app](ErrorPtr, const std::string&) { startUpgrade(app, false); },
                            "sv stop qz7mbrd devhubd");
  return ErrorPtr();
}

} // namespace qz7
