// SPDX-License-Identifier: ISC
// Loading the definitions: STATUS_TIME, ".defs" files, getter commands, one-line files, the
// computed unit values and the derived ones, in stages of rising precedence.
#pragma once

#include "definitions/definitions.hpp"
#include "mainloop.hpp"

#include <functional>
#include <string>

namespace qz7 {

/// Sets STATUS_TIME, runs the platform, product, producer and final stages into `defs` (which
/// the caller has emptied), then sets the unit values and the derived definitions. Getters run
/// as children of `loop`, so `done` may come several loop cycles later; `defs` must live until
/// then. `dir` is the definitions directory: empty, or ending in '/'.
void loadDefinitionStages(MainLoop& loop, const std::string& dir, Definitions& defs, std::function<void()> done);

/// The unit values from the network interface: UNIT_SERIALNO, UNIT_MAC_DECIMAL, UNIT_MACADDRESS,
/// STATUS_IPV4 and UNIT_HOSTNAME, replacing whatever was read before.
void setUnitDefinitions(Definitions& defs, uint64_t mac, uint32_t ipv4);

} // namespace qz7
