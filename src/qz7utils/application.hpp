// The process frame: signals, main loop, exit status; and the table-driven command line.
#pragma once

#include "logger.hpp"
#include "mainloop.hpp"

#include <csignal>
#include <map>
#include <string>
#include <vector>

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

struct OptionDescriptor {
  char shortName;
  const char* longName;
  bool withArgument;
  /// "<value name>;<description>" for options with a value; null hides the option.
  const char* description;
};

class CmdLineApp : public Application {
  std::string invocationName_;
  std::string synopsis_ = "Usage: %1$s";
  const OptionDescriptor* optionTable_ = nullptr;
  std::map<std::string, std::string> options_;
  std::vector<std::string> arguments_;

public:
  void setOptionTable(const char* synopsis, const OptionDescriptor* table);
  /// False when parsing was cut short because the application is terminating.
  bool parseArguments(int argc, char** argv);
  void printUsage();
  std::string usageText();

  size_t optionCount() const { return options_.size(); }
  /// The stored value, or `defaultValue` when the option was not given (null tests presence).
  const char* optionValue(const char* name, const char* defaultValue = nullptr) const;
  bool intOptionValue(const char* name, long& value) const;
  bool stringOptionValue(const char* name, std::string& value) const;
  const std::vector<std::string>& arguments() const { return arguments_; }
  const std::string& invocationName() const { return invocationName_; }

  virtual bool handleOption(const OptionDescriptor& option, const std::string& value);
  virtual bool handleArgument(const std::string& argument) {
    (void)argument;
    return false;
  }
};

} // namespace qz7
