// SPDX-License-Identifier: ISC
// "configbackup", "configrestoreprep", "configrestoreapply": the firmware's backup and restore
// scripts, started with what the web UI needs around them.
#pragma once

#include "core/jsongateway.hpp"

#include <cstdint>
#include <string>

namespace qz7 {

/// Writes the download headers, then becomes the backup script, whose output is the archive.
/// Returns only when the script cannot be started.
void configBackupCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);
/// Unpacks the uploaded archive (top-level "uploadedfile") through the restore script and
/// answers with what the archive's definitions say compared with this unit's.
void configRestorePrepCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);
/// Becomes the restore script's apply phase with "mode" 0..3; returns only on a bad mode or
/// when the script cannot be started.
void configRestoreApplyCommand(ToolContext& ctx, const JsonRequest& request, JsonReply reply);

/// The backup's download name: UNIT_HOSTNAME, "_", local time "%Y-%m-%d_%H.%M", ".qz7cfg".
std::string backupFileName(const Definitions& defs);

/// The "configrestoreprep" result for an archive whose qz7defs holds `archivedDefs` (empty when
/// there is none) on a unit with the definitions `unit`: the archive's gtin, model, serial, version
/// and time ("" when not stored), oldarchive when it stores nothing, and the three comparisons.
JsonObjectPtr restorePrepResult(const std::string& archivedDefs, const Definitions& unit);

/// A firmware version as one comparable number: at most four dot-separated parts, each read by
/// atoi (a part beyond int counts as INT_MAX or INT_MIN), weighted 10,000,000 / 100,000 / 1,000 / 1 with no carry
/// between places.
int64_t firmwareVersionNumber(const std::string& version);

} // namespace qz7
