// "configbackup", "configrestoreprep", "configrestoreapply": the firmware's backup and restore
// scripts, started with what the web UI needs around them.
#pragma once

#include "jsongateway.hpp"

#include <cstdint>
#include <string>

namespace qz7 {

/// Writes the download headers, then becomes the backup script, whose output is the archive.
/// Returns only when the script cannot be started.
ErrorPtr configBackupCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                             JsonObjectPtr& answer);
/// Unpacks the uploaded archive (top-level "uploadedfile") through the restore script and
/// answers with what the archive's definitions say compared with this unit's.
ErrorPtr configRestorePrepCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                                  JsonObjectPtr& answer);
/// Becomes the restore script's apply phase with "mode" 0..3; returns only on a bad mode or
/// when the script cannot be started.
ErrorPtr configRestoreApplyCommand(QZ7maintd& app, const JsonObjectPtr& data, const JsonObjectPtr& request,
                                   JsonObjectPtr& answer);

/// The backup's download name: UNIT_HOSTNAME, "_", local time "%Y-%m-%d_%H.%M", ".qz7cfg".
std::string backupFileName(const QZ7maintd& app);

/// A firmware version as one comparable number: at most four dot-separated parts, each read by
/// atoi, weighted 10,000,000 / 100,000 / 1,000 / 1 with no carry between places.
int64_t firmwareVersionNumber(const std::string& version);

} // namespace qz7
