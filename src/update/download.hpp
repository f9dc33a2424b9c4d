// Verified downloads of firmware components from the update server: the body goes straight
// into a freshly created file, which is then read back and accepted only when size, CRC-32
// and the vendor's signature match what the server declared.
#pragma once

#include "qz7maintd.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace qz7 {

/// Outcome of a download: on success no error, and the verified size and CRC-32.
using DownloadCallback = std::function<void(ErrorPtr error, uint32_t bytes, uint32_t crc)>;

/// Downloads one component to `path` (mode 0770 when `executable`, else 0660, umask applied).
/// The file stays in every outcome; after a failure it must not be used.
void downloadComponent(QZ7maintd_int& app, bool autocheck, const std::string& component, uint64_t fwkey,
                       const std::string& path, bool executable, DownloadCallback done);

/// The --download run mode: prints the CRC-32 ("%08X" with --hexsum) on success.
void runDownloadMode(QZ7maintd_int& app);

} // namespace qz7
