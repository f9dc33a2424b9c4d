// Descriptors, lines and whole files: reading, writing, atomic replacement, and the files of a
// world-writable directory, created anew and read only when root alone could have written them.
#pragma once

#include "error.hpp"

#include <cstdio>
#include <string>
#include <sys/types.h>

namespace qz7 {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Called before anything
/// else opens a descriptor: otherwise the next one opened (a pipe, a socket) would take the place
/// of standard input or output, and what is meant for standard output would go there.
void openStandardDescriptors();

// Lines and files
bool readLine(FILE* file, std::string& line);
bool readFirstLine(const std::string& path, std::string& line);
bool readWhole(FILE* file, std::string& text);
ErrorPtr readFile(const std::string& path, std::string& text);
/// Creates or truncates `path` and writes `text`; a short write is a failure.
ErrorPtr writeFile(const std::string& path, const std::string& text);
/// Replaces `path` atomically: a temporary file in the same directory, fsync, rename.
/// After a power cut the file holds either the old or the new content. The temporary file's
/// name is the target's with a leading "." and a suffix, so directory scans that skip dot
/// files never see it.
ErrorPtr replaceFile(const std::string& path, const std::string& text, mode_t mode = 0644);

// Files in a world-writable directory (/tmp), where anyone may have put something at a fixed name.
/// Removes what stands at `path` and creates it anew without following a link (O_EXCL,
/// O_NOFOLLOW), `mode` with the umask applied, then writes `text`. Whatever appears at the name
/// in between makes it fail instead of being written through.
ErrorPtr writeFileAnew(const std::string& path, const std::string& text, mode_t mode = 0644);
/// An open descriptor of a file root may believe: a regular file owned by root that group and
/// others cannot write.
bool isTrustedFile(int fd);
/// Opens `path` for reading without following a link and returns the descriptor only when
/// isTrustedFile holds; -1 for a missing file and for anything else, which is logged at error
/// level with the path.
int openTrustedFile(const std::string& path);
/// readFirstLine for such a file: an untrusted one reads as absent.
bool readTrustedFirstLine(const std::string& path, std::string& line);

} // namespace qz7
