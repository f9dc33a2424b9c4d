// The product, platform and unit definitions: ".defs" files, getter commands, one-line
// files and computed unit values, loaded in stages of rising precedence.
#include "qz7maintd.hpp"

#include "jsonobject.hpp"
#include "unitinfo.hpp"
#include "utils.hpp"

#include <cstdio>
#include <cstring>

namespace qz7 {

// ---- access

bool QZ7maintd::definition(const std::string& name, std::string& value, const char* defaultValue) const {
  // A missing name yields false even when a default was filled in, so callers can tell a stored
  // value from a fallback.
  auto pos = definitions_.find(name);
  if (pos != definitions_.end()) {
    value = pos->second;
    return true;
  }
  // Without a default, `value` keeps what the caller put in it.
  if (defaultValue) value = defaultValue;
  return false;
}

// Looks up with find, so asking never adds an entry. An absent name and one stored as empty text
// look alike here; use definition() where that matters.
std::string QZ7maintd::definitionText(const std::string& name) const {
  auto pos = definitions_.find(name);
  return pos == definitions_.end() ? std::string() : pos->second;
}

// emplace leaves an existing entry alone, even an empty one, so a value from a file wins over a
// default set here.
bool QZ7maintd::setDefinitionIfMissing(const std::string& name, const std::string& value) {
  return definitions_.emplace(name, value).second;
}

bool QZ7maintd::definitionIsTrue(const std::string& name) const {
  std::string v;
  if (!definition(name, v) || v.empty()) return false;
  // "1" and "ok" must match in full, but for t and y the first letter decides: "true" and "Yes"
  // are true, "10", "on" and "OK" are false.
  return v == "1" || v == "ok" || strchr("tTyY", v[0]) != nullptr;
}

int QZ7maintd::userLevel() const {
  std::string v = definitionText("STATUS_USER_LEVEL");
  int level = 0;
  // Reads a leading integer, so "2abc" gives 2; empty text or "abc" gives 0.
  if (sscanf(v.c_str(), "%d", &level) != 1) level = 0;
  return level;
}

std::string QZ7maintd::effectiveFeed() const {
  std::string feed = definitionText("FIRMWARE_FEED");
  JsonObjectPtr beta = JsonObject::parseFile("/flash/qz7_property_betatest");
  JsonObjectPtr publicBeta;
  // A publicbeta member overrides FIRMWARE_FEED in both directions: true gives "testing", anything
  // else "prod". Without the file or the member, the defined feed is returned, or "" when there is
  // none.
  if (beta && beta->member("publicbeta", publicBeta, false)) {
    feed = publicBeta && publicBeta->asBool() ? "testing" : "prod";
  }
  return feed;
}

// ---- the ".defs" reader

bool QZ7maintd::readDefinitionsFile(const std::string& path, Definitions& defs) {
  FILE* f = fopen(path.c_str(), "r");
  // The loading stages ignore this result, which makes each definitions file optional.
  if (!f) return false;
  bool stored = false;
  std::string line;
  while (readLine(f, line)) {
    size_t first = line.find_first_not_of(" \t\n\v\f\r");
    // A '#' starts a comment only as the first visible character; in `A=1#x` it belongs to the
    // value.
    if (first == std::string::npos || line[first] == '#') continue;
    // Splits at the first '=', so `A=b=c` stores "b=c" under A.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim(line.substr(0, eq));
    if (name.empty()) continue;
    std::string value = trim(line.substr(eq + 1), true, false);
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
      // Quoted: up to the next unescaped quote of the same kind; a backslash makes the next character literal.
      char quote = value[0];
      std::string unquoted;
      // Starts behind the opening quote. `"a\"b" rest` gives a"b and drops the rest; with no
      // closing quote the value runs to the end of the line, and a lone backslash there is kept.
      for (size_t i = 1; i < value.size(); i++) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
          unquoted += value[++i];
        } else if (c == quote) {
          break;
        } else {
          unquoted += c;
        }
      }
      value = unquoted;
    }
    // Overwriting is what gives later lines, and files read later, their precedence.
    defs[name] = value;
    stored = true;
  }
  fclose(f);
  return stored;
}

// ---- loading

bool QZ7maintd::prepareDefinitions() {
  // Set before the stages run, so a definitions file may still replace it.
  setDefinition("STATUS_TIME", MainLoop::formatLocalTime("%Y-%m-%d %H:%M:%S", MainLoop::now()));
  return true;
}

void QZ7maintd::loadDefinitions(DoneCB done) {
  // Starting from an empty map matters: a value left from an earlier load would defeat the checks
  // for missing names in the stages.
  definitions_.clear();
  if (!prepareDefinitions()) {
    done();
    return;
  }
  // A stage may have to wait for a child process, so each one gets the rest of the work as a
  // callback and must call it exactly once. The callbacks hold a bare `this`, so the object must
  // outlive the loading.
  loadPlatformStage([this, done]() {
    loadProductStage([this, done]() {
      loadProducerStage([this, done]() { loadFinalStage(done); });
    });
  });
}

// Runs the command line held in definition `getterName` and stores its trimmed, non-empty
// output in `target`. Its exit status and start failures are ignored.
void QZ7maintd::runGetter(const char* getterName, const char* target, DoneCB next) {
  std::string command;
  if (!definition(getterName, command)) {
    next();
    return;
  }
  // Copied into a string because the callback may run after this method has returned; it also
  // makes the comparison below compare text, not pointers.
  std::string targetName = target;
  pid_t pid = mainLoop.fork_and_shell(
      [this, targetName, next](ErrorPtr, const std::string& output) {
        // Empty output leaves the target as the files set it. PRODUCT_VARIANT is the exception: it
        // becomes "0" even over an earlier value.
        std::string value = trim(output);
        if (!value.empty())
          setDefinition(targetName, value);
        else if (targetName == "PRODUCT_VARIANT")
          setDefinition(targetName, "0");
        next();
      },
      command.c_str(), true, nullptr, 0, -1);
  (void)pid; // a start failure has already called the callback
}

void QZ7maintd::loadPlatformStage(DoneCB done) {
  // Must come first, since the identifier getter can only be defined here.
  readDefinitionsFile(defsDir_ + "qz7platform.defs", definitions_);
  runGetter("PLATFORM_IDENTIFIER_GETTER", "PLATFORM_IDENTIFIER", [this, done]() {
    std::string id;
    // The identifier may come from the getter or straight from the file above; either way it
    // selects the platform's own file, which can still change the product getter run below.
    if (definition("PLATFORM_IDENTIFIER", id)) readDefinitionsFile(defsDir_ + "qz7platform-" + id + ".defs", definitions_);
    std::string module;
    if (readFirstLine("/tmp/qz7-computing-module", module)) setDefinition("PLATFORM_COMPUTINGMODULE", module);
    runGetter("PLATFORM_PRODUCT_IDENTIFIER_GETTER", "PRODUCT_IDENTIFIER", done);
  });
}

void QZ7maintd::loadProductStage(DoneCB done) {
  readDefinitionsFile(defsDir_ + "qz7product.defs", definitions_);
  std::string platformId;
  // The fallbacks run from specific to general, and the identifier is tested again before the
  // second because the first file may have set it.
  if (!definitions_.count("PRODUCT_IDENTIFIER") && definition("PLATFORM_IDENTIFIER", platformId))
    readDefinitionsFile(defsDir_ + "qz7product-default_" + platformId + ".defs", definitions_);
  if (!definitions_.count("PRODUCT_IDENTIFIER")) readDefinitionsFile(defsDir_ + "qz7product-default.defs", definitions_);
  std::string productId;
  if (definition("PRODUCT_IDENTIFIER", productId))
    readDefinitionsFile(defsDir_ + "qz7product-" + productId + ".defs", definitions_);
  if (definitions_.count("PRODUCER_GETTER")) {
    // The getter calls `done` itself; going on would call it twice. The qz7producer file is not
    // consulted in this case, even if the getter prints nothing.
    runGetter("PRODUCER_GETTER", "PRODUCER", done);
    return;
  }
  std::string producer;
  if (readFirstLine(defsDir_ + "qz7producer", producer)) setDefinition("PRODUCER", producer);
  done();
}

void QZ7maintd::loadProducerStage(DoneCB done) {
  setDefinitionIfMissing("PRODUCER", "unknown");
  std::string line;
  if (readFirstLine(defsDir_ + "qz7feed", line)) setDefinition("FIRMWARE_FEED", line);
  if (readFirstLine(defsDir_ + "qz7version", line)) setDefinition("FIRMWARE_VERSION", line);
  std::string level;
  // The first source that answers wins: /tmp, /flash, the product's default, then the feed. An
  // unset feed counts as not "prod" and gives "1". The feed file has to be read before this.
  if (!readFirstLine("/tmp/qz7userlevel", level) && !readFirstLine("/flash/qz7userlevel", level) &&
      !definition("PRODUCT_DEFAULT_USER_LEVEL", level)) {
    level = definitionText("FIRMWARE_FEED") == "prod" ? "0" : "1";
  }
  setDefinition("STATUS_USER_LEVEL", level);
  runGetter("PLATFORM_VARIANT_GETTER", "PRODUCT_VARIANT", done);
}

void QZ7maintd::loadFinalStage(DoneCB done) {
  std::string variant;
  // With identifier "ab" and variant "0" this reads qz7variant-ab-0.defs.
  if (definition("PRODUCT_VARIANT", variant))
    readDefinitionsFile(defsDir_ + "qz7variant-" + definitionText("PRODUCT_IDENTIFIER") + "-" + variant + ".defs",
                        definitions_);
  // Read after the other files, so it overrides them, but not the unit values set below.
  readDefinitionsFile("/flash//qz7custom.defs", definitions_);

  uint64_t mac = unitMacAddress();
  uint64_t serial = serialNumberForMac(mac);
  uint32_t ip = unitIPv4Address();
  setDefinition("UNIT_SERIALNO", stringFormat("%llu", static_cast<unsigned long long>(serial)));
  setDefinition("UNIT_MAC_DECIMAL", stringFormat("%llu", static_cast<unsigned long long>(mac)));
  // Shifts before narrowing to 32 bits, or the two top bytes would be lost: 0x0011223344FF becomes
  // 00:11:22:33:44:FF.
  setDefinition("UNIT_MACADDRESS",
                stringFormat("%02X:%02X:%02X:%02X:%02X:%02X", unsigned(mac >> 40) & 0xFF, unsigned(mac >> 32) & 0xFF,
                             unsigned(mac >> 24) & 0xFF, unsigned(mac >> 16) & 0xFF, unsigned(mac >> 8) & 0xFF,
                             unsigned(mac) & 0xFF));
  // The first octet sits in the top byte: 0xC0A80102 becomes 192.168.1.2.
  setDefinition("STATUS_IPV4", stringFormat("%d.%d.%d.%d", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
                                            ip & 0xFF));
  std::string prefix;
  definition("PRODUCT_HOSTPREFIX", prefix, "unknown");
  setDefinition("UNIT_HOSTNAME", stringFormat("%s_%lld", prefix.c_str(), static_cast<long long>(serial)));
  addDerivedDefinitions();
  done();
}

void QZ7maintd::addDerivedDefinitions() {
  // Runs after the files, so these only fill gaps; in 2024 the years would read "2013-2024".
  setDefinitionIfMissing("PRODUCT_COPYRIGHT_YEARS", "2013-" + MainLoop::formatLocalTime("%Y", MainLoop::now()));
  setDefinitionIfMissing("PRODUCT_COPYRIGHT_HOLDER", QZ7_MAKER_DOMAIN);
}

void QZ7maintd::printDefinitions() {
  std::string out;
  for (const auto& d : definitions_) {
    out += d.first;
    out += '=';
    out += shellQuote(d.second);
    out += '\n';
  }
  fwrite(out.data(), 1, out.size(), stdout);
  // Flushed here so that the text is out however exitWith ends the process.
  fflush(stdout);
  exitWith(0);
}

} // namespace qz7
