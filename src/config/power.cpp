// SPDX-License-Identifier: ISC
#include "config/power.hpp"

#include "device/paths.hpp"
#include "strings.hpp"

namespace qz7 {

// Long enough for the services to stop and the file systems to sync; a shutdown that hangs
// still ends in a reset.
static const int shutdownWatchdogSeconds = 180;

static void shutDown(ToolContext& ctx, const char* how, JsonReply reply) {
  ctx.setUpStatusLeds();
  // Without a watchdog (logged) the device still goes down, only without the safety net.
  ctx.watchdog.arm(shutdownWatchdogSeconds).ignore();
  // Not waited for: we answer now and are gone before the device goes down. Its standard
  // output is not ours: sv reports every service it stopped there, and our standard output
  // carries the one answer line (the web UI would also wait for the command line to end).
  std::string commandLine = stringFormat("%s; sync; %s", device::service::stopAll, how);
  ctx.loop.fork_and_shell(ExecCallback(), commandLine.c_str(), ChildOptions().withOutput(ChildFd::devNull()));
  reply.ok();
}

void restartCommand(ToolContext& ctx, const JsonRequest&, JsonReply reply) {
  shutDown(ctx, "reboot", reply);
}

void powerOffCommand(ToolContext& ctx, const JsonRequest&, JsonReply reply) {
  shutDown(ctx, "poweroff", reply);
}

void factoryResetCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply) {
  JsonObjectPtr modeValue = request.data->member("mode");
  int mode = modeValue ? modeValue->asInt32() : 0;
  if (mode < 1 || mode > 3) {
    reply.error(makeError(1, "Invalid or missing 'mode'"));
    return;
  }
  factoryReset(ctx, mode, reply);
}

void factoryReset(ToolContext& ctx, int mode, JsonReply reply) {
  ctx.setUpStatusLeds();
  OLOG(ctx.logger, LOG_NOTICE, "calling factory reset script");
  // Whatever the script's outcome, a unit that is still running after it shows red.
  ctx.loop.fork_and_shell(
      [&ctx, reply](ErrorPtr, const std::string&) {
        ctx.leds.showOutcome(false);
        reply.endWithoutAnswer(1);
      },
      stringFormat("qz7factoryreset %d", mode).c_str());
}

} // namespace qz7
