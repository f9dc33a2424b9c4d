// SPDX-License-Identifier: ISC
// The update server protocol: one HTTPS endpoint, a JSON request document describing the
// unit, the decoded check answer, and error reports.
#pragma once

#include "core/context.hpp"
#include "core/runend.hpp"
#include "jsonobject.hpp"
#include "result.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace qz7 {

/// "https://<update host>/ud.php"
extern const char* const updateServerUrl;

/// The decoded check answer, handed on by value between the update steps.
struct UpdateInfo {
  bool autocheck = false;
  std::string version;
  std::string feed;
  std::string message; ///< "releasenotes", or "no update available"
  uint64_t fwkey = 0;  ///< 0: no update
  uint32_t filesize = 0;
  uint32_t crc32 = 0;
  int32_t updatetime = 0;
  bool hasProbe = false; ///< the answer had a "probe" member
  bool probe = false;
};

using UpdateInfoCallback = std::function<void(ErrorPtr error, UpdateInfo info)>;

/// The firmware feed to ask for: FIRMWARE_FEED, unless the "betatest" property has a member
/// "publicbeta", which chooses "testing" (true) or "prod".
std::string effectiveFeed(const Definitions& defs);

/// The request document; "fwkey" and operation "download" only for a non-zero key.
JsonObjectPtr makeServerRequest(const Definitions& defs, bool autocheck, uint64_t fwkey, const std::string& component);

/// Decodes a check answer (with the error the web client delivered): the offer ("no update
/// available" when the answer has none), or why there is no decodable one. Logs as the check does.
Result<UpdateInfo> decodeCheckAnswer(JsonObjectPtr answer, ErrorPtr error, bool autocheck);

/// Asks the update server whether a newer firmware exists; `done` is called once.
void queryUpdateServer(ToolContext& ctx, bool autocheck, UpdateInfoCallback done);

/// Reports an error text to the server, then ends the run: 0 when a 2xx answer came.
void reportUpdateError(ToolContext& ctx, const std::string& text, RunEnd run);

} // namespace qz7
