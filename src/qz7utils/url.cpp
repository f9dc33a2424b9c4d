// SPDX-License-Identifier: ISC
#include "url.hpp"

#include "strings.hpp"

namespace qz7 {

// ---- URLs -------------------------------------------------------------------------------------------------

static void setOut(std::string* out, const std::string& value) {
  if (out) *out = value;
}

void splitUrl(const char* url, std::string* scheme, std::string* hostPart, std::string* path, std::string* user,
              std::string* password) {
  std::string rest = nonNull(url);
  std::string theScheme, theUser, thePassword;
  size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    theScheme = rest.substr(0, colon);
    size_t p = colon + 1;
    while (p < rest.size() && rest[p] == '/')
      ++p;
    rest.erase(0, p);
    // User info belongs to the authority: an '@' in the path, query or fragment is no separator.
    size_t at = rest.find('@');
    // Without any of these delimiters find_first_of() gives npos, the largest size_t, so the '@'
    // still counts.
    if (at != std::string::npos && at > rest.find_first_of("/?#")) at = std::string::npos;
    if (at != std::string::npos) {
      std::string credentials = rest.substr(0, at);
      // The first colon divides the two, so a password may hold colons itself: "u:a:b" gives user
      // "u" and password "a:b".
      size_t pwColon = credentials.find(':');
      if (pwColon != std::string::npos) {
        theUser = credentials.substr(0, pwColon);
        thePassword = credentials.substr(pwColon + 1);
      } else {
        theUser = credentials;
      }
      rest.erase(0, at + 1);
    }
  }
  size_t split = rest.find('/');
  if (split == std::string::npos) split = rest.find('?');
  std::string theHost, thePath;
  if (split == std::string::npos) {
    theHost = rest;
  } else {
    theHost = rest.substr(0, split);
    thePath = rest.substr(split);
    // A query right after the host gets the root path: "h?q=1" yields "/?q=1".
    if (thePath[0] == '?') thePath.insert(0, 1, '/');
  }
  // Outputs are set only now, from local copies, so `url` may point into one of these strings.
  setOut(scheme, theScheme);
  setOut(hostPart, theHost);
  setOut(path, thePath);
  setOut(user, theUser);
  setOut(password, thePassword);
}

// `host` is set even when the result is false, and "h:80x" also stores 80, so callers must check
// the result before using either.
bool splitHostPort(const char* hostPart, std::string* host, uint16_t* port) {
  std::string text = nonNull(hostPart);
  size_t colon = std::string::npos;
  if (!text.empty() && text[0] == '[') {
    // IPv6 literal: its own colons are inside the brackets.
    size_t close = text.find(']');
    // In "[::1]:443" the search starts at the bracket and finds the last colon; the host keeps its
    // brackets.
    if (close != std::string::npos) colon = text.find(':', close);
  } else {
    colon = text.find(':');
  }
  if (colon == std::string::npos) {
    setOut(host, text);
    return true;
  }
  setOut(host, text.substr(0, colon));
  size_t p = colon + 1;
  unsigned long value = 0;
  bool any = false;
  // Stopping once the value passes 65535 keeps a long digit string from overflowing.
  while (p < text.size() && text[p] >= '0' && text[p] <= '9' && value <= 65535) {
    value = value * 10 + static_cast<unsigned long>(text[p] - '0');
    any = true;
    ++p;
  }
  // A number beyond 16 bits is no port: leave the caller's default.
  if (any && value <= 65535 && port) *port = static_cast<uint16_t>(value);
  // An empty port is the default one; anything else must be a port number, whole.
  return p == text.size() && (!any || (value >= 1 && value <= 65535));
}

// ---- forms

static bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string percentEncode(const std::string& text, bool spaceAsPlus) {
  std::string out;
  out.reserve(text.size());
  // Unsigned matters: a negative char would be sign-extended and print as eight hex digits, where
  // byte 0xE9 must give "%E9".
  for (unsigned char c : text) {
    if (isAsciiAlnum(c))
      out += static_cast<char>(c);
    else if (c == ' ' && spaceAsPlus)
      out += '+';
    else
      stringFormatAppend(out, "%%%02X", c);
  }
  return out;
}

// Encoding both sides keeps '&' and '=' unambiguous as separators: "a b" and "1&2" become
// "a+b=1%262".
void addFormField(std::string& form, const std::string& name, const std::string& value) {
  if (!form.empty()) form += '&';
  form += percentEncode(name, true);
  form += '=';
  form += percentEncode(value, true);
}

} // namespace qz7
