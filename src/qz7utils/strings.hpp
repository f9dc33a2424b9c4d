// SPDX-License-Identifier: ISC
// Text and formatting. All text is handled as bytes; white space is isspace() in the C locale.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Lets the compiler check the arguments of a printf-style function.
#define QZ7_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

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
inline std::string nonNull(const char* s) {
  return s ? std::string(s) : std::string();
}
bool equalsIgnoreCase(const char* a, const char* b);
inline bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  return equalsIgnoreCase(a.c_str(), b.c_str());
}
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
/// strtol of `text` held to 32 bits, as strtol itself does on the 32-bit target (long wider here).
int32_t strtol32(const char* text, int base);
std::string hexToBinary(const std::string& text, bool spacesAllowed = false, size_t maxBytes = 0);
std::string binaryToHex(const std::string& bytes, bool upperCase = true);
/// Six hex byte pairs as a 48-bit number, first byte most significant; 0 unless exactly six bytes.
uint64_t macAddressFromText(const std::string& text);

} // namespace qz7
