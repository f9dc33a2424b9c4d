// Text, time, hashing and whole-file helpers. All text is handled as bytes;
// white space is isspace() in the C locale.
#pragma once

#include "error.hpp"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace qz7 {

// Formatting (printf-style, no length limit)
std::string stringFormat(const char* format, ...) QZ7_PRINTF(1, 2);
std::string stringFormatV(const char* format, va_list args);
void stringFormatAppend(std::string& s, const char* format, ...) QZ7_PRINTF(2, 3);
void stringFormatAppendV(std::string& s, const char* format, va_list args);
/// strftime of `t`, or of the current local time when null.
std::string timeFormat(const char* format, const struct tm* t = nullptr);
void timeFormatAppend(std::string& s, const char* format, const struct tm* t = nullptr);
/// Appends '/' when needed, then the formatted text.
void pathFormatAppend(std::string& path, const char* format, ...) QZ7_PRINTF(2, 3);

// Text
inline std::string nonNull(const char* s) { return s ? std::string(s) : std::string(); }
bool equalsIgnoreCase(const char* a, const char* b);
inline bool equalsIgnoreCase(const std::string& a, const std::string& b) { return equalsIgnoreCase(a.c_str(), b.c_str()); }
std::string lowerCase(const std::string& text);
std::string trim(const std::string& text, bool leading = true, bool trailing = true);
/// Replaces occurrences left to right; `maxCount` 0 = all. `search` must not be empty.
std::string stringSubstitute(const std::string& text, const std::string& search, const std::string& replacement,
                             size_t maxCount = 0);
bool keyAndValue(const std::string& line, std::string& key, std::string& value, char separator = '=');
/// Splits off the next part at `separator`; never consumes a line end.
bool nextPart(const char*& cursor, std::string& part, char separator, bool stopAtLineEnd = false);
/// Value after the first "<key>=" anywhere in `text`, up to the next newline; "" when absent.
std::string valueForKey(const std::string& text, const std::string& key);
/// As valueForKey, but "0.0.0.0" for an empty result.
std::string addressForKey(const std::string& text, const std::string& key);
/// The text as one single-quoted shell word.
std::string shellQuote(const std::string& text);
std::string hexToBinary(const std::string& text, bool spacesAllowed = false, size_t maxBytes = 0);
std::string binaryToHex(const std::string& bytes, bool upperCase = true);
/// Six hex byte pairs as a 48-bit number, first byte most significant; 0 unless exactly six bytes.
uint64_t macAddressFromText(const std::string& text);

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Called before anything
/// else opens a descriptor: otherwise the next one opened (a pipe, a socket) would take the place
/// of standard input or output, and what is meant for standard output would go there.
void openStandardDescriptors();

// URLs (any output may be null)
void splitUrl(const char* url, std::string* scheme, std::string* hostPart, std::string* path, std::string* user,
              std::string* password);
/// Host and port of "host[:port]" ("[v6]:port" too); the port stays as it was when none is given.
/// False when a port is given that is no number from 1 to 65535.
bool splitHostPort(const char* hostPart, std::string* host, uint16_t* port);

// Lines and files
bool readLine(FILE* file, std::string& line);
bool readFirstLine(const std::string& path, std::string& line);
bool readWhole(FILE* file, std::string& text);
ErrorPtr readFile(const std::string& path, std::string& text);
/// readFile for a file of someone else's making: without following a link or waiting for a
/// writer, a regular file only (EINVAL else), at most `maxBytes` bytes (EFBIG beyond).
ErrorPtr readRegularFile(const std::string& path, size_t maxBytes, std::string& text);
/// Creates or truncates `path` and writes `text`; a short write is a failure.
ErrorPtr writeFile(const std::string& path, const std::string& text);
/// Replaces `path` atomically: a temporary file in the same directory, fsync, rename.
/// After a power cut the file holds either the old or the new content. The temporary file's
/// name is the target's with a leading "." and a suffix, so directory scans that skip dot
/// files never see it.
ErrorPtr replaceFile(const std::string& path, const std::string& text, mode_t mode = 0644);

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
/// Opens `path` for reading without following a link and returns the descriptor only when
/// isTrustedFile holds; -1 for a missing file and for anything else, which is logged at error
/// level with the path.
int openTrustedFile(const std::string& path);
/// readFirstLine for such a file: an untrusted one reads as absent.
bool readTrustedFirstLine(const std::string& path, std::string& line);

// Hashes
uint32_t fnv1a32(const void* data, size_t length, uint32_t hash = 2166136261u);
/// CRC-32 of IEEE 802.3; pass the previous result to continue over further blocks.
uint32_t crc32(const void* data, size_t length, uint32_t previous = 0);

} // namespace qz7
