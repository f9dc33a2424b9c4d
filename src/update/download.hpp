// SPDX-License-Identifier: ISC
// Verified downloads of firmware components from the update server: the body goes straight
// into a freshly created file, which is then read back and accepted only when size, CRC-32
// and the vendor's signature match what the server declared.
#pragma once

#include "core/context.hpp"
#include "core/runend.hpp"
#include "result.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace qz7 {

/// Outcome of a download: on success no error, and the verified size and CRC-32.
using DownloadCallback = std::function<void(ErrorPtr error, uint32_t bytes, uint32_t crc)>;

struct ComponentDownload {
  std::string component;
  uint64_t fwkey = 0;
  std::string path;
  /// Mode 0770 instead of 0660 (umask applied).
  bool executable = false;
  /// Requested by the automatic check (told to the server).
  bool autocheck = false;
  /// The size the check answer announced; 0: unknown. The bound of a body whose head declares no
  /// length when it is a usable size (1 to componentCeiling); else componentCeiling bounds it.
  uint64_t announcedSize = 0;
  /// An administrator's download at a terminal shows its progress (where ProgressLine::wanted()):
  /// never one whose caller reads an answer line from our standard output.
  bool showProgress = false;
};

/// The most any component download takes, whatever its head declares.
constexpr uint64_t componentCeiling = 64 * 1024 * 1024;

/// Downloads one component. A body cut off or failed in transfer is removed, and so is the file
/// after any failure once a retry has asked for the rest; after any other failure the file stays
/// (an error page, a body that failed verification) and must not be used.
void downloadComponent(ToolContext& ctx, const ComponentDownload& what, DownloadCallback done);

/// The first half of a download: a new file in place of whatever stands at the path
/// (createFileAnew), so that nothing planted there is written through: the open file. The
/// upgrade does this before it stops the services.
Result<int> openDownloadTarget(const ComponentDownload& what);
/// The second half: the component into `fd` (from openDownloadTarget), verified; `fd` is closed.
void downloadInto(ToolContext& ctx, const ComponentDownload& what, int fd, DownloadCallback done);

/// The --download run mode: prints the CRC-32 (as "%08X" with `hexSum`, else decimal) on success
/// and ends the run with 0, else with 1.
void runDownloadMode(ToolContext& ctx, const ComponentDownload& what, bool hexSum, RunEnd run);

} // namespace qz7
