// SPDX-License-Identifier: ISC
// The web UI's JSON commands, one table.
#pragma once

#include "core/jsongateway.hpp"

namespace qz7 {

/// Every command the tool answers, by name.
const JsonCommandTable& toolCommands();

} // namespace qz7
