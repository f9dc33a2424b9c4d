// The update family's pure parts: the cron entry of the nightly check and the update script's
// environment. Cron times were computed independently (32-bit FNV-1a of the serial, big-endian).
#include "definitions/keys.hpp"
#include "update/autocheck.hpp"
#include "update/script.hpp"

#include <gtest/gtest.h>

using namespace qz7;

TEST(AutoCheck, CronEntrySpreadsTheUnitsOverTheDay) {
  struct {
    uint64_t serial;
    const char* entry;
  } cases[] = {
      {17970262, "56 1 * * * qz7maintd --checkforupdate --autocheck\n"},
      {704643072, "15 12 * * * qz7maintd --checkforupdate --autocheck\n"},
      {0, "25 1 * * * qz7maintd --checkforupdate --autocheck\n"},
      {33554433, "44 10 * * * qz7maintd --checkforupdate --autocheck\n"},
      {4294967295, "21 17 * * * qz7maintd --checkforupdate --autocheck\n"},
      {4294967301, "30 10 * * * qz7maintd --checkforupdate --autocheck\n"}, // only the low 32 bits count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(autoCheckCronEntry(c.serial), c.entry);
  }
  EXPECT_EQ(autoCheckCronEntry(4294967301), autoCheckCronEntry(5));
}

TEST(UpdateScript, EnvironmentIsOursWithTheTwelveLast) {
  Definitions defs;
  defs.setDefinition(def::FIRMWARE_VERSION, "1.2");
  defs.setDefinition(def::FIRMWARE_FEED, "prod");
  defs.setDefinition(def::PRODUCT_GTIN, "4711");
  defs.setDefinition(def::PRODUCT_MODEL, "Model 'X'");
  defs.setDefinition(def::PRODUCER, "acme");
  defs.setDefinition(def::PLATFORM_NAME, "gw");
  defs.setDefinition(def::PLATFORM_IDENTIFIER, "gw2x");
  defs.setDefinition(def::PRODUCT_IDENTIFIER, "hc2");
  ScriptRun run;
  run.fwkey = 18446744073709551615ull;
  run.version = "2.0";
  run.feed = "testing";
  const char* inheritedArray[] = {"PATH=/bin",      "QZ7_VERSION=forged", "QZ7_EXTRA=kept", "QZ7_FWKEY",
                                  "QZ7_FEEDX=kept", "HOME=/root",         nullptr};
  std::vector<std::string> env = updateScriptEnvironment(defs, run, const_cast<char**>(inheritedArray));
  std::vector<std::string> expected = {
      "PATH=/bin",
      "QZ7_EXTRA=kept",
      "QZ7_FEEDX=kept",
      "HOME=/root",
      "QZ7_FWKEY=18446744073709551615",
      "QZ7_VERSION=2.0",
      "QZ7_OLD_VERSION=1.2",
      "QZ7_FEED=testing",
      "QZ7_OLD_FEED=prod",
      "QZ7_GTIN=4711",
      "QZ7_MODEL=Model 'X'",
      "QZ7_VARIANT=",
      "QZ7_PRODUCER=acme",
      "QZ7_PLATFORM=gw",
      "QZ7_PLATFORM_ID=gw2x",
      "QZ7_PRODUCT_ID=hc2",
  };
  EXPECT_EQ(env, expected) << "inherited QZ7_* of the twelve names (with or without a value) are dropped";

  // The check's probe: nothing recorded about a pending update.
  ScriptRun probe;
  probe.phase = "probe";
  env = updateScriptEnvironment(Definitions(), probe, nullptr);
  ASSERT_EQ(env.size(), 12u);
  EXPECT_EQ(env[0], "QZ7_FWKEY=0");
  EXPECT_EQ(env[1], "QZ7_VERSION=");
  EXPECT_EQ(env[3], "QZ7_FEED=");
}
