// SPDX-License-Identifier: ISC
// URLs taken apart, and form fields put together.
#pragma once

#include <cstdint>
#include <string>

namespace qz7 {

// URLs (any output may be null)
void splitUrl(const char* url, std::string* scheme, std::string* hostPart, std::string* path, std::string* user,
              std::string* password);
/// Host and port of "host[:port]" ("[v6]:port" too); the port stays as it was when none is given.
/// False when a port is given that is no number from 1 to 65535.
bool splitHostPort(const char* hostPart, std::string* host, uint16_t* port);

// Forms
/// Every byte but ASCII letters and digits as "%XX"; with `spaceAsPlus` a space becomes "+".
std::string percentEncode(const std::string& text, bool spaceAsPlus);
/// Appends "&" (unless empty), then name=value, both encoded for a form.
void addFormField(std::string& form, const std::string& name, const std::string& value);

} // namespace qz7
