// SPDX-License-Identifier: ISC
#include "definitions/derived.hpp"

#include "definitions/keys.hpp"

namespace qz7 {

void addDerivedDefinitions(Definitions& defs, const DerivedFacts& facts) {
  defs.setDefinitionIfMissing(def::PRODUCT_COPYRIGHT_YEARS, "2013-" + MainLoop::formatLocalTime("%Y", facts.now));
  defs.setDefinitionIfMissing(def::PRODUCT_COPYRIGHT_HOLDER, QZ7_MAKER_DOMAIN);
  std::string query =
      "gtin=" + defs.definitionText(def::PRODUCT_GTIN) + "&feed=" + defs.definitionText(def::FIRMWARE_FEED);
  std::string site = std::string("http://") + QZ7_MAKER_DOMAIN;
  defs.setDefinitionIfMissing(def::PRODUCT_INFORMATION_PAGE_LINK, site + "/automation?" + query);
  defs.setDefinitionIfMissing(def::PRODUCT_COMPATIBILITY_PAGE_LINK, site + "/automation/info.php?" + query);
  defs.setDefinitionIfMissing(def::PRODUCT_RELEASENOTES_PAGE_LINK,
                              site + "/automation/info.php/releasenotes?" + query +
                                  "&currentversion=" + defs.definitionText(def::FIRMWARE_VERSION));
  defs.setDefinitionIfMissing(def::PRODUCT_WEBADMIN_USER, "devhubadmin");
  const std::string& offered = facts.offeredVersion;
  defs.setDefinition(def::STATUS_NEXT_FIRMWARE, offered == defs.definitionText(def::FIRMWARE_VERSION) ? "" : offered);
  defs.setDefinition(def::STATUS_AUTOCHECK, facts.autoCheck ? "1" : "0");
}

} // namespace qz7
