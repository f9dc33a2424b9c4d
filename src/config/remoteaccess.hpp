// SPDX-License-Identifier: ISC
// Remote access through the tunnel service: kite names, the link files under /flash and the
// "remoteaccess" command that writes, removes and reports them.
#pragma once

#include "core/jsongateway.hpp"
#include "result.hpp"

#include <cstdint>
#include <string>

namespace qz7 {

/// The 34 lower-case hex digits naming the link of `productId` on the unit `mac` that expires at
/// `expiry` (Unix seconds, 0 for a permanent link); the error when libcrypto cannot be loaded
/// or cannot make the digest.
Result<std::string> kiteName(const std::string& productId, uint64_t mac, uint64_t expiry);
/// The MAC address a --kitefor argument names: 12 characters or more are a MAC address, shorter
/// ones a unit serial number.
uint64_t kiteForMacAddress(const std::string& argument);

/// --kitename: prints this unit's permanent name (temp 0) or a temporary one expiring now, then
/// ends the run with 0 (1 with the reason when no name can be made).
void printKiteName(ToolContext& ctx, long temp, RunEnd run);
/// --kitefor: prints the permanent name of another unit, then ends as --kitename. `productId` may be null.
void printKiteNameFor(ToolContext& ctx, const std::string& macOrSerial, const char* productId, RunEnd run);

/// "remoteaccess": enables, disables and reports the links.
void remoteAccessCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

} // namespace qz7
