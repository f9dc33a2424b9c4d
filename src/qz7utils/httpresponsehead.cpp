// SPDX-License-Identifier: ISC
#include "httpresponsehead.hpp"

#include "strings.hpp"

#include <cerrno>
#include <cstdlib>

namespace qz7 {

bool ResponseHead::take(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new head (after an interim 1xx one): its own status and headers only.
    size_t space = line.find(' ');
    status_ = space == std::string::npos ? 0 : atoi(line.c_str() + space + 1);
    headers_.clear();
    return false;
  }
  if (line.empty()) return status_ < 100 || status_ >= 200; // an interim head: the real one follows
  std::string name, value;
  if (parseLine(line, name, value)) headers_.emplace_back(std::move(name), std::move(value));
  return false;
}

const std::string* ResponseHead::first(const char* name) const {
  for (const auto& h : headers_)
    if (equalsIgnoreCase(h.first.c_str(), name)) return &h.second;
  return nullptr;
}

bool ResponseHead::parseLine(const std::string& line, std::string& name, std::string& value) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  size_t v = colon + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
    ++v;
  size_t e = line.size();
  while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t'))
    --e;
  name = line.substr(0, colon);
  value = line.substr(v, e - v);
  return true;
}

namespace {

BodyBound limitOf(uint64_t bytes) {
  return BodyBound{BodyBound::bounded, bytes, std::to_string(bytes) + " bytes"};
}

// The one Content-Length of the head, all of them the same; nullptr without one.
const std::string* declaredLength(const ResponseHead& head, bool& disagree) {
  const std::string* declared = nullptr;
  disagree = false;
  for (const auto& h : head.headers()) {
    if (!equalsIgnoreCase(h.first.c_str(), "Content-Length")) continue;
    if (declared && *declared != h.second) disagree = true;
    declared = &h.second;
  }
  return declared;
}

} // namespace

BodyBound bodyBound(const ResponseHead& head, uint64_t maxBody, uint64_t maxUndeclared) {
  bool disagree;
  const std::string* declared = declaredLength(head, disagree);
  if (disagree) return BodyBound{BodyBound::disagrees, 0, std::string()};
  BodyBound bound;
  if (declared) {
    // A length libcurl frames the body by; with a chunked body it is only what the server said,
    // and nothing beyond it is taken either.
    errno = 0;
    char* end = nullptr;
    unsigned long long length = strtoull(declared->c_str(), &end, 10);
    if (errno == 0 && end != declared->c_str()) {
      bound = BodyBound{BodyBound::bounded, static_cast<uint64_t>(length),
                        "its declared length of " + std::to_string(length) + " bytes"};
    }
    // The server's word lifts no bound of ours: a body declared longer is refused before any of it.
    if (bound.kind == BodyBound::bounded && maxBody != 0 && bound.bytes > maxBody)
      return BodyBound{BodyBound::tooLarge, maxBody, std::to_string(maxBody) + " bytes"};
  }
  if (bound.kind == BodyBound::unbounded && maxUndeclared != 0) bound = limitOf(maxUndeclared);
  if (maxBody != 0 && (bound.kind == BodyBound::unbounded || maxBody < bound.bytes)) bound = limitOf(maxBody);
  return bound;
}

} // namespace qz7
