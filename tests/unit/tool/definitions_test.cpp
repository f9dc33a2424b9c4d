// SPDX-License-Identifier: ISC
// The ".defs" syntax, the accessors' rules, the unit values derived from a MAC address and the
// definitions derived from the loaded ones.
#include "definitions/definitions.hpp"
#include "definitions/derived.hpp"
#include "definitions/keys.hpp"
#include "definitions/loader.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace qz7;

namespace {

// One input line and what parseDefinitionLine() makes of it. With assigns false, name and value
// are mere fillers and are not compared.
struct LineCase {
  const char* line;
  bool assigns;
  const char* name;
  const char* value;
};

// The first "=" splits the line, so "H==x" gives the value "=x". A "#" makes a comment only as the
// first character after leading blanks; later it belongs to an unquoted value. Text after a
// closing quote is dropped.
const LineCase lineCases[] = {
    {"A=1", true, "A", "1"},
    {"  A = x y  ", true, "A", "x y  "}, // the value keeps its trailing blanks
    {"A=1 # note", true, "A", "1 # note"},
    {"B=\"say \\\"hi\\\" now\" and more", true, "B", "say \"hi\" now"},
    {"C='it''s'", true, "C", "it"}, // the quoted value ends at the second quote
    {"D='no end", true, "D", "no end"},
    {"E=\"a\\\\b\\n\"", true, "E", "a\\bn"}, // a backslash makes the next character literal, nothing else
    {"F='\"'", true, "F", "\""},
    {"G=", true, "G", ""},
    {"lower=case", true, "lower", "case"},
    {"H==x", true, "H", "=x"},
    {"=value", false, "", ""},
    {"  =value", false, "", ""},
    {"no equals sign", false, "", ""},
    {"# A=1", false, "", ""},
    {"   # A=1", false, "", ""},
    {"", false, "", ""},
    {" \t ", false, "", ""},
};

// Gives each test a temporary file of its own, created empty before the test and removed after it.
class DefsFile : public ::testing::Test {
protected:
  std::string path;
  void SetUp() override {
    // This must be a writable array, because mkstemp() puts the final name in place of the X's.
    char name[] = "/tmp/qz7defsXXXXXX";
    int fd = mkstemp(name);
    // If this fails, the test body is skipped but TearDown() still runs; unlink() then gets an
    // empty path and merely returns an error.
    ASSERT_GE(fd, 0);
    close(fd);
    path = name;
  }
  void TearDown() override { unlink(path.c_str()); }
  void write(const std::string& text) {
    // Mode "w" truncates, so each call replaces the whole content.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
};

} // namespace

TEST(DefinitionLine, Syntax) {
  for (const LineCase& c : lineCases) {
    SCOPED_TRACE(c.line);
    // The start value shows that "G=" really stores an empty value instead of leaving the string
    // alone.
    std::string name = "unset", value = "unset";
    ASSERT_EQ(parseDefinitionLine(c.line, name, value), c.assigns);
    if (!c.assigns) continue;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(DefsFile, LaterLinesWinAndEveryLineEndCounts) {
  write("# product\r\nA=first\r\n\r\nB = two words \r\nA=second\nC=last line without end");
  Definitions defs;
  defs.setDefinition("KEPT", "from before");
  Result<size_t> stored = readDefinitionsFile(path, defs);
  ASSERT_TRUE(stored) << Error::textOf(stored.error());
  EXPECT_EQ(*stored, 4u) << "every assignment counts, a replaced one too";
  EXPECT_EQ(defs.definitionText("A"), "second");
  EXPECT_EQ(defs.definitionText("B"), "two words ") << "\"\\r\\n\" ends the line, the blank stays";
  EXPECT_EQ(defs.definitionText("C"), "last line without end");
  EXPECT_EQ(defs.definitionText("KEPT"), "from before");
  EXPECT_EQ(defs.size(), 4u);
}

TEST_F(DefsFile, NothingStoredIsNoFailureButAMissingFileIs) {
  write("# only a comment\n=value\n\n");
  Definitions defs;
  Result<size_t> stored = readDefinitionsFile(path, defs);
  ASSERT_TRUE(stored) << Error::textOf(stored.error());
  EXPECT_EQ(*stored, 0u);
  EXPECT_TRUE(defs.empty());
  Result<size_t> missing = readDefinitionsFile(path + ".missing", defs);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error()->matches("System", ENOENT));
  EXPECT_EQ(std::string(missing.error()->message()),
            "Cannot open definitions file " + path + ".missing: No such file or directory");
  EXPECT_TRUE(defs.empty());
  // The text reader takes an empty text as nothing to store.
  Result<size_t> none = readDefinitionsText("", defs);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(DefinitionsAccess, TruthAndUserLevel) {
  struct {
    const char* value; // null: absent
    bool isTrue;
    int level;
  } cases[] = {
      {nullptr, false, 0}, {"", false, 0},    {"1", true, 1},    {"ok", true, 0},  {"true", true, 0},
      {"Yes", true, 0},    {"t", true, 0},    {"0", false, 0},   {"no", false, 0}, {"OK", false, 0},
      {"2", false, 2},     {" 3x", false, 3}, {"-1", false, -1}, {"x1", false, 0}, {"10", false, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    Definitions defs;
    if (c.value) {
      defs.setDefinition("FLAG", c.value);
      defs.setDefinition(def::STATUS_USER_LEVEL, c.value);
    }
    EXPECT_EQ(defs.definitionIsTrue("FLAG"), c.isTrue);
    EXPECT_EQ(defs.userLevel(), c.level);
  }
}

TEST(DefinitionsAccess, DefaultsAndSetIfMissing) {
  Definitions defs;
  std::string value = "untouched";
  EXPECT_FALSE(defs.definition("A", value));
  EXPECT_EQ(value, "untouched") << "no default: the string stays";
  // The return value says whether the name is defined, not whether the string was filled: here the
  // default is written and the result is still false.
  EXPECT_FALSE(defs.definition("A", value, "fallback"));
  EXPECT_EQ(value, "fallback");
  EXPECT_TRUE(defs.setDefinitionIfMissing("A", "1"));
  EXPECT_FALSE(defs.setDefinitionIfMissing("A", "2"));
  EXPECT_TRUE(defs.definition("A", value, "fallback"));
  EXPECT_EQ(value, "1");
  // An empty value counts as defined, so the fallback must not take its place.
  defs.setDefinition("A", "");
  EXPECT_TRUE(defs.definition("A", value, "fallback")) << "present with an empty value";
  EXPECT_EQ(value, "");
}

// The serial number is an index for the vendor prefix, shifted left by 24 bits, plus the low three
// bytes of the address: 1 * 16777216 + 0x123456 (1193046) = 17970262. The other two rows have no
// known prefix and get index 42: 42 * 16777216 = 704643072 for address 0. The IPv4 number holds
// its first part in the top byte, so 0xC0A80A14 is 192.168.10.20.
TEST(UnitDefinitions, FromTheInterface) {
  struct {
    uint64_t mac;
    uint32_t ipv4;
    const char* prefix; // null: none defined
    const char* serial;
    const char* macDecimal;
    const char* macText;
    const char* ipText;
    const char* hostName;
  } cases[] = {
      {0x00409D123456, 0xC0A80A14, "gw", "17970262", "277513122902", "00:40:9D:12:34:56", "192.168.10.20",
       "gw_17970262"},
      {0, 0, nullptr, "704643072", "0", "00:00:00:00:00:00", "0.0.0.0", "unknown_704643072"},
      {0xFFFFFFFFFFFF, 0xFFFFFFFF, "x", "721420287", "281474976710655", "FF:FF:FF:FF:FF:FF", "255.255.255.255",
       "x_721420287"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.macText);
    Definitions defs;
    // The prefix has to be there before setUnitDefinitions(), which joins it to the serial number
    // with "_" for the host name; without one the name begins with "unknown".
    if (c.prefix) defs.setDefinition(def::PRODUCT_HOSTPREFIX, c.prefix);
    defs.setDefinition(def::UNIT_SERIALNO, "read from a file");
    setUnitDefinitions(defs, c.mac, c.ipv4);
    EXPECT_EQ(defs.definitionText(def::UNIT_SERIALNO), c.serial) << "computed values replace what was read";
    EXPECT_EQ(defs.definitionText(def::UNIT_MAC_DECIMAL), c.macDecimal);
    EXPECT_EQ(defs.definitionText(def::UNIT_MACADDRESS), c.macText);
    EXPECT_EQ(defs.definitionText(def::STATUS_IPV4), c.ipText);
    EXPECT_EQ(defs.definitionText(def::UNIT_HOSTNAME), c.hostName);
  }
}

TEST(DerivedDefinitions, FromTheLoadedOnesAndTheFacts) {
  struct {
    const char* offered; // the recorded offer
    const char* running; // FIRMWARE_VERSION
    bool autoCheck;
    const char* nextFirmware;
    const char* autoCheckText;
  } cases[] = {
      {"2.1", "2.0", true, "2.1", "1"},
      {"2.0", "2.0", false, "", "0"}, // the offer is what runs already: nothing pending
      {"", "2.0", false, "", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " over " + c.running);
    Definitions defs;
    defs.setDefinition(def::PRODUCT_GTIN, "4290046000000");
    defs.setDefinition(def::FIRMWARE_FEED, "prod");
    defs.setDefinition(def::FIRMWARE_VERSION, c.running);
    defs.setDefinition(def::STATUS_NEXT_FIRMWARE, "from a file");
    DerivedFacts facts;
    facts.now = 0;
    facts.autoCheck = c.autoCheck;
    facts.offeredVersion = c.offered;
    addDerivedDefinitions(defs, facts);
    EXPECT_EQ(defs.definitionText(def::STATUS_NEXT_FIRMWARE), c.nextFirmware) << "set whatever the files said";
    EXPECT_EQ(defs.definitionText(def::STATUS_AUTOCHECK), c.autoCheckText);
    std::string releaseNotes = defs.definitionText(def::PRODUCT_RELEASENOTES_PAGE_LINK);
    EXPECT_EQ(releaseNotes.rfind("http://", 0), 0u) << releaseNotes;
    EXPECT_NE(releaseNotes.find("/automation/info.php/releasenotes?gtin=4290046000000&feed=prod&currentversion=" +
                                std::string(c.running)),
              std::string::npos)
        << releaseNotes;
  }
}

TEST(DerivedDefinitions, FilesWinOverTheDefaults) {
  Definitions defs;
  defs.setDefinition(def::PRODUCT_COPYRIGHT_YEARS, "2020");
  defs.setDefinition(def::PRODUCT_INFORMATION_PAGE_LINK, "http://product/");
  defs.setDefinition(def::PRODUCT_WEBADMIN_USER, "root");
  addDerivedDefinitions(defs, DerivedFacts());
  EXPECT_EQ(defs.definitionText(def::PRODUCT_COPYRIGHT_YEARS), "2020");
  EXPECT_EQ(defs.definitionText(def::PRODUCT_INFORMATION_PAGE_LINK), "http://product/");
  EXPECT_EQ(defs.definitionText(def::PRODUCT_WEBADMIN_USER), "root");

  Definitions bare;
  addDerivedDefinitions(bare, DerivedFacts());
  EXPECT_EQ(bare.definitionText(def::PRODUCT_WEBADMIN_USER), "devhubadmin");
  EXPECT_EQ(bare.definitionText(def::PRODUCT_COPYRIGHT_YEARS), "2013-" + MainLoop::formatLocalTime("%Y", 0));
  EXPECT_FALSE(bare.definitionText(def::PRODUCT_COPYRIGHT_HOLDER).empty());
}
