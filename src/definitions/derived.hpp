// SPDX-License-Identifier: ISC
// The definitions made from the loaded ones and the facts of the moment: the copyright defaults,
// the web UI's links, its admin user, the pending firmware and the automatic check's state.
#pragma once

#include "definitions/definitions.hpp"
#include "mainloop.hpp"

#include <string>

namespace qz7 {

struct DerivedFacts {
  /// The copyright years run to this time's year.
  MLTime now = 0;
  /// The root cron table holds the automatic check.
  bool autoCheck = false;
  /// The version the update server last offered, as recorded ("" for none).
  std::string offeredVersion;
};

/// Adds the defaults where the files set none (copyright, links, admin user) and sets
/// STATUS_NEXT_FIRMWARE (the offered version unless it is the running one) and STATUS_AUTOCHECK.
void addDerivedDefinitions(Definitions& defs, const DerivedFacts& facts);

} // namespace qz7
