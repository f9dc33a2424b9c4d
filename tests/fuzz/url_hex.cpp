// SPDX-License-Identifier: ISC
// URL splitting and hexadecimal decoding on any text. Besides not crashing: the parts of a URL
// lie where they should, a port is only taken when it is a number that fits 16 bits, hex
// decoding undoes hex encoding and keeps to its byte limit.
#include "fuzzing.hpp"
#include "strings.hpp"
#include "url.hpp"

#include <cstring>

using namespace qz7;

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void checkUrl(const std::string& url) {
  std::string scheme, hostPart, path, user, password;
  splitUrl(url.c_str(), &scheme, &hostPart, &path, &user, &password);
  // Every output may be left out.
  splitUrl(url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);

  FUZZ_CHECK(hostPart.find('/') == std::string::npos, "host part \"%s\"", hostPart.c_str());
  FUZZ_CHECK(path.empty() || path[0] == '/', "path \"%s\"", path.c_str());
  size_t colon = url.find(':');
  if (colon == std::string::npos) {
    FUZZ_CHECK(scheme.empty() && user.empty() && password.empty(), "scheme or credentials without a colon");
    std::string rebuilt =
        hostPart + (startsWith(path, "/?") && url.find('/') == std::string::npos ? path.substr(1) : path);
    FUZZ_CHECK(rebuilt == url, "\"%s\" split into \"%s\" and \"%s\"", url.c_str(), hostPart.c_str(), path.c_str());
  } else {
    FUZZ_CHECK(scheme == url.substr(0, colon), "scheme \"%s\" of \"%s\"", scheme.c_str(), url.c_str());
    FUZZ_CHECK(user.find(':') == std::string::npos, "user \"%s\"", user.c_str());
  }

  std::string host = "unchanged";
  uint16_t port = 4711;
  splitHostPort(hostPart.c_str(), &host, &port);
  splitHostPort(hostPart.c_str(), nullptr, nullptr);
  FUZZ_CHECK(startsWith(hostPart, host), "host \"%s\" of \"%s\"", host.c_str(), hostPart.c_str());
  if (port != 4711) {
    // Only a number right after the separating colon, of at most 16 bits.
    std::string rest = hostPart.substr(host.size());
    FUZZ_CHECK(rest.size() >= 2 && rest[0] == ':' && rest[1] >= '0' && rest[1] <= '9', "port %u from \"%s\"", port,
               hostPart.c_str());
    FUZZ_CHECK(strtoul(rest.c_str() + 1, nullptr, 10) == port, "port %u from \"%s\"", port, hostPart.c_str());
  }
}

void checkHex(const std::string& text) {
  for (bool spaces : {false, true}) {
    for (size_t limit : {size_t(0), size_t(1), size_t(6), text.size() / 3}) {
      std::string bytes = hexToBinary(text, spaces, limit);
      FUZZ_CHECK(bytes.size() <= text.size(), "%zu bytes from %zu characters", bytes.size(), text.size());
      FUZZ_CHECK(limit == 0 || bytes.size() <= limit, "%zu bytes over the limit %zu", bytes.size(), limit);
    }
  }
  // Encoding and decoding: the bytes come back, in both letter cases.
  for (bool upper : {false, true}) {
    std::string hex = binaryToHex(text, upper);
    FUZZ_CHECK(hex.size() == 2 * text.size(), "hex of %zu bytes has %zu characters", text.size(), hex.size());
    FUZZ_CHECK(hexToBinary(hex) == text, "hex does not decode to its bytes");
    FUZZ_CHECK(hexToBinary(hex, false, 3) == text.substr(0, 3), "limited decode");
  }
  uint64_t mac = macAddressFromText(text);
  FUZZ_CHECK(mac == 0 || hexToBinary(text, false, 6).size() == 6, "MAC address from \"%s\"", text.c_str());
  FUZZ_CHECK(mac < (uint64_t(1) << 48), "MAC address beyond 48 bits");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  // The URL and host functions take C strings: the text up to a NUL.
  checkUrl(std::string(text.c_str()));
  checkHex(text);
  return 0;
}
