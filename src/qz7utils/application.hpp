// SPDX-License-Identifier: ISC
// The process frame: signals, main loop, exit status; and the application run from a command line.
#pragma once

#include "cmdline.hpp"
#include "logger.hpp"
#include "mainloop.hpp"

#include <csignal>
#include <string>

namespace qz7 {

class Application : public QZ7LoggingObj {
  int signalPipe_[2] = {-1, -1};
  static void signalHandler(int signal, siginfo_t* info, void* context);
  bool signalPipeReadable();
  void openSignalPipe();

protected:
  MainLoop& mainLoop;

public:
  Application();
  ~Application() override;
  /// The one application object of the process, or null.
  static Application* currentApp();

  std::string contextType() override { return "Application"; }

  virtual int mainEntry(int argc, char** argv);
  /// The project's version (CMake's project version).
  virtual std::string version();
  /// Runs on the loop's first cycle.
  virtual void startup() {}
  virtual void cleanup(int exitStatus) { (void)exitStatus; }
  /// Runs on the main thread after the signal was recorded.
  virtual void handleSignal(int signal, const siginfo_t& info);

  int run();
  MainLoop& loop() { return mainLoop; }
  void exitWith(int status) { mainLoop.terminate(status); }
  /// In a child made by fork() that carries on with this application: its signals are its own.
  void forkedChild();
  void exitWithError(ErrorPtr error);
};

/// An application run from a command line: parseArguments acts on help, version and invalid
/// elements as a program does; the values are then the command line's.
class CmdLineApp : public Application {
  CommandLine commandLine_{nullptr, nullptr};

public:
  void setOptionTable(const char* synopsis, const OptionDescriptor* table) {
    commandLine_ = CommandLine(synopsis, table);
  }
  /// True when the program is to go on. "--help" prints the usage text, "--version" the version
  /// (both end the program with 0); an invalid element prints its problem and the usage text on
  /// stderr and ends the program with 1.
  bool parseArguments(int argc, char** argv);
  void printUsage();
  std::string usageText() { return commandLine_.usageText(); }
  const CommandLine& commandLine() const { return commandLine_; }
};

} // namespace qz7
