// SPDX-License-Identifier: ISC
#include "strings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qz7 {

// ---- Formatting -------------------------------------------------------------------------------------------

void stringFormatAppendV(std::string& s, const char* format, va_list args) {
  // Most texts fit the small buffer; only longer ones pay for a second formatting pass.
  char buffer[128];
  va_list again;
  va_copy(again, args);
  int needed = vsnprintf(buffer, sizeof(buffer), format, args);
  if (needed >= 0) {
    if (static_cast<size_t>(needed) < sizeof(buffer)) {
      s.append(buffer, static_cast<size_t>(needed));
    } else {
      std::string big(static_cast<size_t>(needed) + 1, '\0');
      int written = vsnprintf(&big[0], big.size(), format, again);
      if (written >= 0) s.append(big.data(), static_cast<size_t>(std::min(written, needed)));
    }
  }
  va_end(again);
}

std::string stringFormatV(const char* format, va_list args) {
  std::string s;
  stringFormatAppendV(s, format, args);
  return s;
}

std::string stringFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = stringFormatV(format, args);
  va_end(args);
  return s;
}

void stringFormatAppend(std::string& s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  stringFormatAppendV(s, format, args);
  va_end(args);
}

void timeFormatAppend(std::string& s, const char* format, const struct tm* t) {
  struct tm now;
  if (!t) {
    time_t seconds = time(nullptr);
    localtime_r(&seconds, &now);
    t = &now;
  }
  char small[42];
  size_t n = strftime(small, sizeof(small), format, t);
  if (n > 0) {
    s.append(small, n);
    return;
  }
  std::string big(strlen(format) * 5, '\0');
  if (big.empty()) return;
  n = strftime(&big[0], big.size(), format, t);
  if (n > 0) s.append(big.data(), n);
}

std::string timeFormat(const char* format, const struct tm* t) {
  std::string s;
  timeFormatAppend(s, format, t);
  return s;
}

void pathFormatAppend(std::string& path, const char* format, ...) {
  if (!path.empty() && path.back() != '/') path += '/';
  va_list args;
  va_start(args, format);
  stringFormatAppendV(path, format, args);
  va_end(args);
}

// ---- Text -------------------------------------------------------------------------------------------------

static inline bool isSpace(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool equalsIgnoreCase(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  while (*a && *b) {
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b))) return false;
    ++a;
    ++b;
  }
  return *a == *b;
}

std::string lowerCase(const std::string& text) {
  std::string s(text);
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& text, bool leading, bool trailing) {
  size_t start = 0, end = text.size();
  if (leading)
    while (start < end && isSpace(text[start]))
      ++start;
  if (trailing)
    while (end > start && isSpace(text[end - 1]))
      --end;
  return text.substr(start, end - start);
}

std::string stringSubstitute(const std::string& text, const std::string& search, const std::string& replacement,
                             size_t maxCount) {
  if (search.empty()) return text;
  std::string result;
  size_t from = 0, count = 0;
  while (maxCount == 0 || count < maxCount) {
    size_t at = text.find(search, from);
    if (at == std::string::npos) break;
    result.append(text, from, at - from);
    result += replacement;
    from = at + search.size();
    ++count;
  }
  result.append(text, from, std::string::npos);
  return result;
}

bool keyAndValue(const std::string& line, std::string& key, std::string& value, char separator) {
  size_t at = line.find(separator);
  if (at == std::string::npos) return false;
  key = trim(line.substr(0, at));
  value = trim(line.substr(at + 1), true, false);
  return !key.empty();
}

bool nextPart(const char*& cursor, std::string& part, char separator, bool stopAtLineEnd) {
  if (!cursor || !*cursor) return false;
  const char* p = cursor;
  while (*p && *p != separator && !(stopAtLineEnd && (*p == '\r' || *p == '\n')))
    ++p;
  part.assign(cursor, static_cast<size_t>(p - cursor));
  // Only a separator is consumed: the caller sees the line end (or the end of text) next.
  cursor = (*p == separator) ? p + 1 : p;
  return true;
}

std::string valueForKey(const std::string& text, const std::string& key) {
  std::string marker = key + "=";
  size_t at = text.find(marker);
  if (at == std::string::npos) return std::string();
  at += marker.size();
  size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string addressForKey(const std::string& text, const std::string& key) {
  std::string value = valueForKey(text, key);
  return value.empty() ? std::string("0.0.0.0") : value;
}

std::string shellQuote(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  for (char c : text) {
    // Close the quoted word, add a double-quoted single quote, reopen.
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

static int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hexToBinary(const std::string& text, bool spacesAllowed, size_t maxBytes) {
  std::string bytes;
  int pending = -1; // high nibble waiting for its partner
  for (char c : text) {
    if (maxBytes > 0 && bytes.size() >= maxBytes) break;
    if (c == '-' || c == ':' || (spacesAllowed && c == ' ')) {
      // "0:4" style: a lone digit before a separator is a whole byte.
      if (pending >= 0) bytes += static_cast<char>(pending);
      pending = -1;
      continue;
    }
    int v = hexDigitValue(c);
    if (v < 0) break;
    if (pending < 0) {
      pending = v;
    } else {
      bytes += static_cast<char>((pending << 4) | v);
      pending = -1;
    }
  }
  return bytes;
}

std::string binaryToHex(const std::string& bytes, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return hex;
}

uint64_t macAddressFromText(const std::string& text) {
  std::string bytes = hexToBinary(text, false, 6);
  if (bytes.size() != 6) return 0;
  uint64_t mac = 0;
  for (unsigned char b : bytes)
    mac = (mac << 8) | b;
  return mac;
}

int32_t strtol32(const char* text, int base) {
  long number = strtol(text, nullptr, base);
  return static_cast<int32_t>(std::max<long>(INT32_MIN, std::min<long>(INT32_MAX, number)));
}

} // namespace qz7
