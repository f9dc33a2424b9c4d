// SPDX-License-Identifier: ISC
#include "update/declared.hpp"

#include "strings.hpp"

namespace qz7 {

uint64_t parseHeaderNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\v' || text[i] == '\f'))
    ++i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

// Header names are case-insensitive in HTTP, and front ends that speak HTTP/2 pass them on in
// lower case. The name as written wins when the answer holds both spellings.
const std::string* findHeader(const HttpHeaderMap& headers, const char* name) {
  auto pos = headers.find(name);
  if (pos != headers.end()) return &pos->second;
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.first.c_str(), name)) return &h.second;
  return nullptr;
}

// A strong entity tag: a quoted string of visible characters (a weak "W/" one never matches
// a range to its body, and text without quotes may not be what the server compares).
static bool isStrongEntityTag(const std::string& tag) {
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  for (size_t i = 1; i + 1 < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(tag[i]);
    if (c <= ' ' || c == '"' || c == 0x7F) return false;
  }
  return true;
}

static bool isVisibleText(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c < ' ' || c >= 0x7F) return false;
  return true;
}

// RFC 9110 13.1.5: the entity tag when there is one and it is strong; a date only when there
// is no entity tag at all.
static std::string rangeValidator(const HttpHeaderMap& headers) {
  if (const std::string* tag = findHeader(headers, "ETag")) return isStrongEntityTag(*tag) ? *tag : std::string();
  const std::string* date = findHeader(headers, "Last-Modified");
  return date && isVisibleText(*date) ? *date : std::string();
}

DeclaredComponent DeclaredComponent::fromHeaders(const HttpHeaderMap* headers) {
  DeclaredComponent d;
  if (!headers) return d;
  if (const std::string* v = findHeader(*headers, "Content-Length")) d.length = parseHeaderNumber(*v);
  if (const std::string* v = findHeader(*headers, "X-Content-CRC32")) d.crc32 = parseHeaderNumber(*v);
  if (const std::string* v = findHeader(*headers, "X-Content-Signature")) d.signature = *v;
  d.validator = rangeValidator(*headers);
  return d;
}

} // namespace qz7
