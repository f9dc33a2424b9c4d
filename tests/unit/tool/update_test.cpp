// SPDX-License-Identifier: ISC
// The update family's pure parts: the cron entry of the nightly check, the update script's
// environment and the decoding of the server's check answer. Cron times were computed
// independently (32-bit FNV-1a of the serial, big-endian).
#include "definitions/keys.hpp"
#include "logcapture.hpp"
#include "update/autocheck.hpp"
#include "update/script.hpp"
#include "update/server.hpp"

#include <gtest/gtest.h>

using namespace qz7;
using testlog::LogCapture;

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

// A check answer is an offer, "no update", or a failure that carries no offer at all: the
// server's own error text, a missing member, or what the transfer reported.
TEST(CheckAnswer, AnOfferOrTheReasonThereIsNone) {
  struct {
    const char* what;
    const char* body; // null: no JSON came
    ErrorPtr transport;
    const char* failure; // null: decoded
  } cases[] = {
      {"offer", R"({"response":{"fwkey":7,"version":"2.1","filesize":100,"crc32":5,"feed":"beta"}})", nullptr, nullptr},
      {"no update", R"({"response":null})", nullptr, nullptr},
      {"server's error", R"({"error":"unit unknown"})", nullptr, "unit unknown"},
      {"neither", R"({"other":1})", nullptr, "unexpected result"},
      {"missing crc32", R"({"response":{"fwkey":7,"version":"2.1","filesize":100}})", nullptr, "missing crc32"},
      {"no JSON", nullptr, nullptr, "no JSON returned"},
      {"transport", R"({"response":null})", WebError::forStatus(500, "HTTP non-ok status"), "HTTP non-ok status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JsonObjectPtr answer = c.body ? JsonObject::parseText(c.body).value() : JsonObjectPtr();
    LogCapture log;
    Result<UpdateInfo> decoded = decodeCheckAnswer(answer, c.transport, true);
    std::vector<std::string> lines = log.lines();
    if (!c.failure) {
      ASSERT_TRUE(decoded) << Error::textOf(decoded.error());
      EXPECT_TRUE(decoded->autocheck);
      continue;
    }
    ASSERT_FALSE(decoded);
    EXPECT_STREQ(decoded.error()->message(), c.failure);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("E ud service request error: ") + decoded.error()->descriptionText());
  }
  LogCapture quiet; // the answers it logs
  Result<UpdateInfo> offer = decodeCheckAnswer(JsonObject::parseText(cases[0].body).value(), nullptr, false);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->fwkey, 7u);
  EXPECT_EQ(offer->version, "2.1");
  EXPECT_EQ(offer->feed, "beta");
  EXPECT_EQ(offer->filesize, 100u);
  EXPECT_EQ(offer->crc32, 5u);
  EXPECT_FALSE(offer->autocheck);
  Result<UpdateInfo> none = decodeCheckAnswer(JsonObject::parseText(cases[1].body).value(), nullptr, false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->fwkey, 0u);
  EXPECT_EQ(none->message, "no update available");
}
