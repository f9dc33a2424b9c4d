// The application classes: they own the shared state and route modes and JSON commands;
// each command family lives in its own file.
#pragma once

#include "application.hpp"
#include "indicator.hpp"
#include "jsonobject.hpp"
#include "jsonwebclient.hpp"
#include "services/watchdog.hpp"

#include <functional>
#include <map>
#include <string>

namespace qz7 {

using Definitions = std::map<std::string, std::string>;

class QZ7maintd : public CmdLineApp {
protected:
  std::string defsDir_ = "/etc/";
  Definitions definitions_;
  bool jsonAnswered_ = false;
  // No hardware until the definitions name the LEDs' pins.
  IndicatorOutputPtr redIndicator_ = new IndicatorOutput("missing", false);
  IndicatorOutputPtr greenIndicator_ = new IndicatorOutput("missing", false);

public:
  /// The tool's command-line options, in the order the usage text lists them.
  static const OptionDescriptor optionTable[];

  int mainEntry(int argc, char** argv) override;
  void startup() override;
  /// The loop that command families start their children and timers on.
  MainLoop& loop() { return mainLoop; }

  // The status LEDs; replaceable with indicators on the device's pins.
  IndicatorOutputPtr& redIndicator() { return redIndicator_; }
  IndicatorOutputPtr& greenIndicator() { return greenIndicator_; }

  // Definitions
  using DoneCB = std::function<void()>;
  /// Empties the definitions and loads them again; `done` runs when loading is complete.
  void loadDefinitions(DoneCB done);
  const std::string& defsDir() const { return defsDir_; }
  const Definitions& definitions() const { return definitions_; }
  bool definition(const std::string& name, std::string& value, const char* defaultValue = nullptr) const;
  std::string definitionText(const std::string& name) const;
  void setDefinition(const std::string& name, const std::string& value) { definitions_[name] = value; }
  bool setDefinitionIfMissing(const std::string& name, const std::string& value);
  bool definitionIsTrue(const std::string& name) const;
  int userLevel() const;
  std::string effectiveFeed() const;
  /// Reads one ".defs" file into `defs`; true when at least one assignment was stored.
  static bool readDefinitionsFile(const std::string& path, Definitions& defs);
  void printDefinitions();
  void printDeviceInfo();

  // JSON commands
  void processJsonCall(const std::string& jsonText);
  /// Writes the one answer line and ends the program with status 0.
  void sendJsonAnswer(JsonObjectPtr answer);
  virtual ErrorPtr handleJsonCommand(const std::string& cmd, const JsonObjectPtr& data, const JsonObjectPtr& request,
                                     JsonObjectPtr& answer);

  // Overridable steps
  virtual bool prepareDefinitions();
  virtual void addDerivedDefinitions();
  virtual void runSelectedMode();
  virtual void armWatchdog(int seconds) { (void)seconds; }

private:
  void runGetter(const char* getterName, const char* target, DoneCB next);
  void loadPlatformStage(DoneCB done);
  void loadProductStage(DoneCB done);
  void loadProducerStage(DoneCB done);
  void loadFinalStage(DoneCB done);
};

/// Version and feed of the update found by the last successful upgrade check; empty until then.
struct UpgradeTarget {
  std::string version;
  std::string feed;
};

class QZ7maintd_int : public QZ7maintd {
  TimerTicket timerTicket_; // the application's timer: timeouts and delayed endings of the modes
  // All update-server traffic, component downloads and web requests go through this one client.
  JsonWebClientPtr webClient_;
  Watchdog watchdog_;
  UpgradeTarget upgradeTarget_;

public:
  QZ7maintd_int() : webClient_(new JsonWebClient(mainLoop)) {}
  TimerTicket& timerTicket() { return timerTicket_; }
  JsonWebClient& webClient() { return *webClient_; }
  UpgradeTarget& upgradeTarget() { return upgradeTarget_; }

  void startup() override;
  void addDerivedDefinitions() override;
  void runSelectedMode() override;
  ErrorPtr handleJsonCommand(const std::string& cmd, const JsonObjectPtr& data, const JsonObjectPtr& request,
                             JsonObjectPtr& answer) override;
  void armWatchdog(int seconds) override { watchdog_.arm(seconds); }
  /// The device and its ticker (watchdog().startTicker(timerTicket()) feeds it every 20 ms).
  Watchdog& watchdog() { return watchdog_; }

private:
  /// A mode whose family is not part of this build: it must not pretend to succeed.
  void modeNotAvailable(const char* mode);
};

} // namespace qz7
