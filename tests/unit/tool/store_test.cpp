// SPDX-License-Identifier: ISC
// The properties and alerts store, in a directory of the test's own.
#include "device/store.hpp"

#include "files.hpp"
#include "tempdir.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

using namespace qz7;

namespace {

struct StoreTest : ::testing::Test {
  testfs::TempDir dir;
  Store store{dir / "qz7_property_", dir / "qz7alerts/"};

  std::string contentOf(const std::string& name) {
    std::string text;
    return Error::isOK(readFile(dir / name, text)) ? text : "<none>";
  }
};

JsonObjectPtr json(const char* text) {
  return JsonObject::parseText(text).valueOr(nullptr);
}

std::string textOf(const Result<JsonObjectPtr>& r) {
  if (!r.ok()) return "<error>";
  return *r ? (*r)->jsonText(0) : "null";
}

} // namespace

TEST_F(StoreTest, PropertyRoundTripUnderTheLowerCaseKey) {
  ASSERT_TRUE(Error::isOK(store.writeProperty("BetaTest", json(R"({"publicbeta":true})"))));
  EXPECT_EQ(contentOf("qz7_property_betatest"), "{\"publicbeta\":true}\n");
  EXPECT_EQ(textOf(store.readProperty("betatest")), R"({"publicbeta":true})");
  EXPECT_EQ(textOf(store.readProperty("BETATEST")), R"({"publicbeta":true})");
  ASSERT_TRUE(Error::isOK(store.writeProperty("betatest", JsonObject::makeString("abc"))));
  EXPECT_EQ(contentOf("qz7_property_betatest"), "\"abc\"\n") << "replaced whole";
  store.removeProperty("betatest");
  EXPECT_EQ(contentOf("qz7_property_betatest"), "<none>");
  store.removeProperty("betatest"); // a missing one is no trouble
}

TEST_F(StoreTest, PropertyThatIsNotThereOrNoJsonIsAnError) {
  Result<JsonObjectPtr> missing = store.readProperty("none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error()->code(), ENOENT) << Error::textOf(missing.error());
  ASSERT_TRUE(Error::isOK(writeFile(dir / "qz7_property_broken", "{\"a\":")));
  EXPECT_FALSE(store.readProperty("broken").ok());
  ASSERT_TRUE(Error::isOK(writeFile(dir / "qz7_property_nothing", "null\n")));
  EXPECT_EQ(textOf(store.readProperty("nothing")), "null") << "a stored JSON null is a value";
}

TEST_F(StoreTest, PropertyWriteThatFailsSaysWhy) {
  Store nowhere(dir / "missing/qz7_property_", dir / "missing/qz7alerts/");
  ErrorPtr e = nowhere.writeProperty("k", json("1"));
  ASSERT_FALSE(Error::isOK(e));
  EXPECT_EQ(e->code(), ENOENT) << Error::textOf(e);
}

TEST(AlertId, TakenGivenOrRefused) {
  struct {
    const char* alert;
    const char* id; // nullptr: refused
  } cases[] = {
      {R"({"id":"newversion"})", "newversion"},
      {R"({"id":"a\u0000/x"})", "a"}, // as the file system sees it
      {R"({"id":"a/b"})", nullptr},
      {R"({"id":"x.json"})", nullptr},
      {R"({"id":".."})", nullptr},
      {R"([1])", nullptr},
      {R"("text")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alert);
    Result<std::string> id = alertId(json(c.alert));
    EXPECT_EQ(id.ok(), c.id != nullptr);
    if (c.id && id.ok()) {
      EXPECT_EQ(*id, c.id);
    }
  }
  EXPECT_FALSE(alertId(JsonObjectPtr()).ok());
  JsonObjectPtr fresh = json(R"({"type":"x"})");
  Result<std::string> id = alertId(fresh);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9]+_[0-9]+"))) << *id;
  EXPECT_EQ(nonNull(fresh->member("id")->asCString()), *id) << "the alert carries its new id";
}

TEST_F(StoreTest, AlertsStoredFetchedAndConfirmed) {
  EXPECT_FALSE(store.firstAlert().ok()) << "no directory yet";
  mode_t old = umask(022);
  ASSERT_TRUE(Error::isOK(store.storeAlert("one", json(R"({"id":"one","n":1})"))));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir / "qz7alerts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0775u) << "group-writable whatever the umask";
  EXPECT_EQ(contentOf("qz7alerts/alert_one"), R"({"id":"one","n":1})");
  ASSERT_TRUE(Error::isOK(store.storeAlert("one", json(R"({"id":"one","n":2})"))));
  EXPECT_EQ(textOf(store.firstAlert()), R"({"id":"one","n":2})") << "replaced";
  ASSERT_TRUE(Error::isOK(writeFile(dir / "qz7alerts/.hidden", "{}")));
  store.removeAlert("../qz7alerts/alert_one"); // no store name: nothing removed
  EXPECT_EQ(textOf(store.firstAlert()), R"({"id":"one","n":2})");
  store.removeAlert("one");
  Result<JsonObjectPtr> none = store.firstAlert();
  EXPECT_FALSE(none.ok()) << "dot files are no alerts: " << textOf(none);
}
