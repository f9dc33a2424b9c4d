// SPDX-License-Identifier: ISC
#include "app/qz7maintd.hpp"

#include "app/modes.hpp"
#include "definitions/loader.hpp"

namespace qz7 {

QZ7maintd::QZ7maintd()
    : watchdog_(mainLoop), webClient_(new JsonWebClient(mainLoop)),
      context_(mainLoop, *this, defsDir_, defs_, leds_, watchdog_, *webClient_, timer_, scriptLock_,
               [this](ToolContext::Done done) { loadDefinitions(std::move(done)); }) {}

int QZ7maintd::mainEntry(int argc, char** argv) {
  setOptionTable(toolSynopsis, toolOptions);
  if (parseArguments(argc, argv)) {
    const CommandLine& options = commandLine();
    if (options.optionCount() > 0) {
      if (const char* dir = options.optionValue("defsdir")) {
        defsDir_ = dir;
        if (!defsDir_.empty() && defsDir_.back() != '/') defsDir_ += '/';
      }
      long level = 0;
      if (!options.intOptionValue("loglevel", level) || level < 0 || level > 7) level = 0;
      globalLogger.setLevel(static_cast<int>(level));
      globalLogger.setErrorLevel(static_cast<int>(level), false);
      globalLogger.setDeltaTimestamps(options.optionValue("deltatstamps") != nullptr);
    } else {
      printUsage();
      exitWith(0);
    }
  }
  return run();
}

void QZ7maintd::startup() {
  const RunMode& mode = selectRunMode(commandLine());
  RunEnd run(*this);
  if (!mode.needsDefinitions) {
    mode.start(context_, commandLine(), run);
    return;
  }
  loadDefinitions([this, &mode, run]() { mode.start(context_, commandLine(), run); });
}

void QZ7maintd::loadDefinitions(std::function<void()> done) {
  defs_.clear();
  loadDefinitionStages(mainLoop, defsDir_, defs_, std::move(done));
}

} // namespace qz7
