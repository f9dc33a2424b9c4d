#include "config/power.hpp"

#include "config/indicators.hpp"
#include "qz7maintd.hpp"
#include "utils.hpp"

namespace qz7 {

// Long enough for the services to stop and the file systems to sync; a shutdown that hangs
// still ends in a reset.
static const int shutdownWatchdogSeconds = 180;

static ErrorPtr shutDown(QZ7maintd& app, const char* how, JsonObjectPtr& answer) {
  setUpIndicators(app);
  app.armWatchdog(shutdownWatchdogSeconds);
  // Not waited for: we answer now and are gone before the device goes down. Its standard
  // output is not ours: sv reports every service it stopped there, and our standard output
  // carries the one answer line (the web UI would also wait for the command line to end).
  std::string commandLine = stringFormat("sv stop qz7mbrd devhubd qz7web; sync; %s", how);
  app.loop().fork_and_shell(ExecCallback(), commandLine.c_str(), false, nullptr, -1, -1, 0);
  answer = okAnswer();
  return ErrorPtr();
}

ErrorPtr restartCommand(QZ7maintd& app, const JsonObjectPtr&, const JsonObjectPtr&, JsonObjectPtr& answer) {
  return shutDown(app, "reboot", answer);
}

ErrorPtr powerOffCommand(QZ7maintd& app, const JsonObjectPtr&, const JsonObjectPtr&, JsonObjectPtr& answer) {
  return shutDown(app, "poweroff", answer);
}

ErrorPtr factoryResetCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr&,
                             JsonObjectPtr&) {
  JsonObjectPtr modeValue = data->member("mode");
  int mode = modeValue ? modeValue->asInt32() : 0;
  if (mode < 1 || mode > 3) return makeError(1, "Invalid or missing 'mode'");
  factoryReset(app, mode);
  return ErrorPtr();
}

void factoryReset(QZ7maintd& app, int mode) {
  setUpIndicators(app);
  OLOG(app, LOG_NOTICE, "calling factory reset script");
  QZ7maintd* appP = &app;
  // Whatever the script's outcome, a unit that is still running after it shows red.
  app.loop().fork_and_shell([appP](ErrorPtr, const std::string&) { endWithIndicator(*appP, false); },
                            stringFormat("qz7factoryreset %d", mode).c_str());
}

} // namespace qz7
