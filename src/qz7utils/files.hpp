// SPDX-License-Identifier: ISC
// Descriptors, lines and whole files: reading, writing, atomic replacement, and the files of a
// world-writable directory, created anew and read only when root alone could have written them.
#pragma once

#include "error.hpp"
#include "result.hpp"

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
/// readFile for a file of someone else's making: without following a link or waiting for a
/// writer, a regular file only (EINVAL else), at most `maxBytes` bytes (EFBIG beyond).
Result<std::string> readRegularFile(const std::string& path, size_t maxBytes);
/// Creates or truncates `path` and writes `text`; a short write is a failure.
ErrorPtr writeFile(const std::string& path, const std::string& text);
/// Replaces `path` atomically: a temporary file in the same directory, fsync, rename.
/// After a power cut the file holds either the old or the new content. The temporary file's
/// name is the target's with a leading "." and a suffix, so directory scans that skip dot
/// files never see it.
ErrorPtr replaceFile(const std::string& path, const std::string& text, mode_t mode = 0644);
/// Removes `path` so that a power cut after the return cannot bring it back (its directory is
/// synced, also when it was missing). A missing file gives ENOENT.
ErrorPtr removeFile(const std::string& path);

// Files in a world-writable directory (/tmp), where anyone may have put something at a fixed name.
/// Puts a new file at `path` whatever stands there (a file, link, fifo, socket or directory):
/// it is created under a fresh name beside `path` without following a link (O_EXCL,
/// O_NOFOLLOW), `mode` with the umask applied, given `text`, and renamed over the name. A
/// directory there is moved aside to a fresh name in the same directory. Nothing planted is
/// written through, and of two runs doing this at once, one run's file ends up at the name.
/// On success `fd` is the new file, open for reading and writing; only an error root cannot
/// get past (a mount point there, a full file system) fails.
ErrorPtr createFileAnew(const std::string& path, mode_t mode, int& fd, const std::string& text = std::string());
/// createFileAnew, closing the file.
ErrorPtr writeFileAnew(const std::string& path, const std::string& text, mode_t mode = 0644);
/// Removes `path` if it still names the open file `fd` (another run may have replaced it).
void removeIfStill(const std::string& path, int fd);
/// An open descriptor of a file root may believe: a regular file owned by root, with one link,
/// that group and others cannot write. A second link could be anyone's name for a file of root's.
bool isTrustedFile(int fd);
/// An open descriptor of a file of root's that nobody else can open: a regular file owned by
/// root without any group or other permission. Its link count does not matter: a second name
/// gives nobody a way to open, write or lock it.
bool isRootsPrivateFile(int fd);
/// Opens `path` for reading without following a link, a fifo's writer or a terminal: the
/// descriptor when isTrustedFile holds, else why not ("Not trusting <path>: ...": the open's
/// SysError, ENOENT for a missing file, or code 1 for a file not believed; all but a missing
/// file are logged at error level with the path).
Result<int> openTrustedFile(const std::string& path);
/// readFirstLine for such a file: an untrusted one reads as absent.
bool readTrustedFirstLine(const std::string& path, std::string& line);
/// readFirstLine for a file isRootsPrivateFile holds for; anything else reads as absent.
bool readPrivateFirstLine(const std::string& path, std::string& line);

/// openTrustedFile for a name where this run made a file itself, `made` a descriptor still open
/// on it (so that no other file can take its identity meanwhile): that file is believed whatever
/// its link count, while it is root's regular file that nobody else can write; a replacement
/// there (another inode) only as openTrustedFile says.
Result<int> openMadeFile(const std::string& path, int made);

} // namespace qz7
