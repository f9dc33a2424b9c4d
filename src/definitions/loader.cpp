// SPDX-License-Identifier: ISC
#include "definitions/loader.hpp"

#include "definitions/derived.hpp"
#include "definitions/keys.hpp"
#include "device/crontable.hpp"
#include "device/paths.hpp"
#include "device/unitinfo.hpp"
#include "files.hpp"
#include "strings.hpp"

namespace qz7 {

namespace {

using Next = std::function<void()>;

ChildOptions getterOptions(const std::string& target) {
  // Only standard output becomes a value; error messages from the command are discarded.
  ChildOptions options = ChildOptions().collectingOutput().withErrorOutput(ChildFd::devNull());
  if (isSecretName(target)) options.withoutOutputLog(); // its output is the secret
  return options;
}

// One loading, alive until its last stage: the getters' callbacks hold it.
class Loading : public QZ7Obj {
  MainLoop& loop_;
  std::string dir_;
  Definitions& defs_;

public:
  Loading(MainLoop& loop, std::string dir, Definitions& defs) : loop_(loop), dir_(std::move(dir)), defs_(defs) {}

  void run(Next done) {
    // Before the files, which may set it themselves.
    defs_.setDefinition(def::STATUS_TIME, MainLoop::formatLocalTime("%Y-%m-%d %H:%M:%S", MainLoop::now()));
    Ptr<Loading> self(this);
    platformStage([self, done]() {
      self->productStage([self, done]() {
        self->producerStage([self, done]() {
          self->finalStage();
          done();
        });
      });
    });
  }

private:
  // Each file is optional: a missing or unreadable one adds nothing.
  void read(const std::string& fileName) { readDefinitionsFile(dir_ + fileName, defs_).ignore(); }

  // Runs the command line held in `getter` and stores its trimmed, non-empty output in
  // `target`. Its exit status and start failures are ignored.
  void runGetter(const char* getter, const char* target, Next next) {
    std::string command;
    if (!defs_.definition(getter, command)) {
      // With no command defined the chain goes on at once, without a trip through the loop.
      next();
      return;
    }
    Ptr<Loading> self(this);
    // The callback needs its own copy of the name, both to outlive this call and to compare by
    // text.
    std::string targetName = target;
    loop_.fork_and_shell(
        [self, targetName, next](ErrorPtr, const std::string& output) {
          // Output of only white space counts as none, so a failing command that prints nothing
          // leaves the value from the files in place.
          std::string value = trim(output);
          if (!value.empty())
            self->defs_.setDefinition(targetName, value);
          else if (targetName == def::PRODUCT_VARIANT)
            self->defs_.setDefinition(targetName, "0");
          next();
        },
        command.c_str(), getterOptions(targetName));
    // A start failure has already called the callback.
  }

  void platformStage(Next done) {
    read("qz7platform.defs");
    Ptr<Loading> self(this);
    runGetter(def::PLATFORM_IDENTIFIER_GETTER, def::PLATFORM_IDENTIFIER, [self, done]() {
      std::string id;
      // Read before the product getter below, so a platform's own file can define or replace that
      // command.
      if (self->defs_.definition(def::PLATFORM_IDENTIFIER, id)) self->read("qz7platform-" + id + ".defs");
      std::string module;
      // Other accounts can write to /tmp, hence readTrustedFirstLine here and plain readFirstLine
      // for the files in the definitions directory.
      if (readTrustedFirstLine(device::tmp::computingModule, module))
        self->defs_.setDefinition(def::PLATFORM_COMPUTINGMODULE, module);
      self->runGetter(def::PLATFORM_PRODUCT_IDENTIFIER_GETTER, def::PRODUCT_IDENTIFIER, done);
    });
  }

  void productStage(Next done) {
    read("qz7product.defs");
    std::string platformId;
    // The general default file is read only if the platform's default did not supply an identifier
    // either.
    if (!defs_.has(def::PRODUCT_IDENTIFIER) && defs_.definition(def::PLATFORM_IDENTIFIER, platformId))
      read("qz7product-default_" + platformId + ".defs");
    if (!defs_.has(def::PRODUCT_IDENTIFIER)) read("qz7product-default.defs");
    std::string productId;
    if (defs_.definition(def::PRODUCT_IDENTIFIER, productId)) read("qz7product-" + productId + ".defs");
    if (defs_.has(def::PRODUCER_GETTER)) {
      runGetter(def::PRODUCER_GETTER, def::PRODUCER, done);
      // The getter takes over `done`; falling through would start the next stage twice.
      return;
    }
    std::string producer;
    if (readFirstLine(dir_ + "qz7producer", producer)) defs_.setDefinition(def::PRODUCER, producer);
    done();
  }

  void producerStage(Next done) {
    defs_.setDefinitionIfMissing(def::PRODUCER, "unknown");
    std::string line;
    // The feed must be known before the user level, whose last fallback depends on it.
    if (readFirstLine(dir_ + "qz7feed", line)) defs_.setDefinition(def::FIRMWARE_FEED, line);
    if (readFirstLine(dir_ + "qz7version", line)) defs_.setDefinition(def::FIRMWARE_VERSION, line);
    std::string level;
    // The one in /tmp raises the web UI's user level: only root's counts.
    if (!readTrustedFirstLine(device::tmp::userLevel, level) && !readFirstLine(device::flash::userLevel, level) &&
        !defs_.definition(def::PRODUCT_DEFAULT_USER_LEVEL, level)) {
      level = defs_.definitionText(def::FIRMWARE_FEED) == "prod" ? "0" : "1";
    }
    // Replaces a level set by the files so far; the variant and custom files can still change it.
    defs_.setDefinition(def::STATUS_USER_LEVEL, level);
    runGetter(def::PLATFORM_VARIANT_GETTER, def::PRODUCT_VARIANT, done);
  }

  void finalStage() {
    std::string variant;
    if (defs_.definition(def::PRODUCT_VARIANT, variant))
      read("qz7variant-" + defs_.definitionText(def::PRODUCT_IDENTIFIER) + "-" + variant + ".defs");
    readDefinitionsFile(device::flash::customDefinitions, defs_).ignore();
    UnitAddresses unit = unitAddresses();
    setUnitDefinitions(defs_, unit.mac, unit.ipv4);
    DerivedFacts facts;
    facts.now = MainLoop::now();
    facts.autoCheck = autoCheckEnabled(device::sys::cronTable);
    if (!readFirstLine(device::flash::nextVersion, facts.offeredVersion)) facts.offeredVersion.clear();
    addDerivedDefinitions(defs_, facts);
  }
};

} // namespace

void loadDefinitionStages(MainLoop& loop, const std::string& dir, Definitions& defs, std::function<void()> done) {
  // This reference ends with the function, after which the pending callbacks hold the object. If
  // no getter is defined, `done` has run before this returns.
  Ptr<Loading> loading(new Loading(loop, dir, defs));
  loading->run(std::move(done));
}

void setUnitDefinitions(Definitions& defs, uint64_t mac, uint32_t ipv4) {
  uint64_t serial = serialNumberForMac(mac);
  defs.setDefinition(def::UNIT_SERIALNO, stringFormat("%llu", static_cast<unsigned long long>(serial)));
  defs.setDefinition(def::UNIT_MAC_DECIMAL, stringFormat("%llu", static_cast<unsigned long long>(mac)));
  defs.setDefinition(def::UNIT_MACADDRESS, macAddressText(mac));
  defs.setDefinition(def::STATUS_IPV4, ipv4AddressText(ipv4));
  std::string prefix;
  // The result is ignored because the default fills `prefix` when the name is missing; a prefix
  // stored as empty text is used as it is, giving "_5" for serial 5.
  defs.definition(def::PRODUCT_HOSTPREFIX, prefix, "unknown");
  defs.setDefinition(def::UNIT_HOSTNAME, stringFormat("%s_%lld", prefix.c_str(), static_cast<long long>(serial)));
}

} // namespace qz7
