// SPDX-License-Identifier: ISC
// The parameters of a Digest challenge ("WWW-Authenticate: Digest ...") and of an
// Authentication-Info header, on any header value. Besides not crashing: names come out
// lower-cased, non-empty and free of separators, and writing the parameters back as
// name="value" pairs (quotes and backslashes escaped) gives the same parameters again.
#include "fuzzing.hpp"
#include "httpauth.hpp"

using namespace qz7;

namespace {

using Params = std::map<std::string, std::string>;

std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void check(const std::string& text) {
  Params params = parseAuthParams(text);
  std::string written;
  for (const auto& p : params) {
    const std::string& name = p.first;
    FUZZ_CHECK(!name.empty(), "an empty name");
    for (char c : name) {
      FUZZ_CHECK(c != '=' && c != ',' && c != ' ' && c != '\t' && !(c >= 'A' && c <= 'Z'), "name \"%s\"", name.c_str());
    }
    // A quoted value: the pairs may stand right after each other, as some servers send them.
    written += (written.empty() ? "" : (p.second.size() % 2 ? ", " : ",")) + name + "=" + quoted(p.second);
  }
  Params again = parseAuthParams(written);
  FUZZ_CHECK(again == params, "\"%s\" reads differently", written.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string header(reinterpret_cast<const char*>(bytes), size);
  check(header);
  // As the client takes a Digest challenge apart: the text after the scheme name.
  if (header.size() >= 6) check(header.substr(6));
  return 0;
}
