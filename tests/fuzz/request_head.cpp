// SPDX-License-Identifier: ISC
// The request head from any URL, method, content type, If-Range and extra header (fields
// separated by NUL bytes). What parseTarget takes must go out sendable: every line one line,
// the request line three words, and the host libcurl connects to (its own parse of the URL we
// give it) is the host the Host header names, on the same port.
#include "fuzzing.hpp"
#include "httprequesthead.hpp"
#include "strings.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

using namespace qz7;

namespace {

std::vector<std::string> fields(const std::string& input, size_t count) {
  std::vector<std::string> out;
  size_t p = 0;
  while (out.size() + 1 < count) {
    size_t nul = input.find('\0', p);
    if (nul == std::string::npos) break;
    out.push_back(input.substr(p, nul - p));
    p = nul + 1;
  }
  out.push_back(p <= input.size() ? input.substr(p) : std::string());
  out.resize(count);
  return out;
}

bool hasLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// libcurl's host and port of the URL we hand it; false when it does not take it.
bool curlsHost(const std::string& url, std::string& host, std::string& port) {
  CURLU* u = curl_url();
  bool ok = u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  } else {
    ok = false;
  }
  if (ok && curl_url_get(u, CURLUPART_PORT, &part, 0) == CURLUE_OK) {
    port = part;
    curl_free(part);
  } else {
    ok = false;
  }
  curl_url_cleanup(u);
  return ok;
}

bool sameIpv6(const std::string& a, const std::string& b) {
  unsigned char x[16], y[16];
  auto address = [](const std::string& literal, unsigned char* out) {
    return literal.size() > 2 && literal[0] == '[' &&
           inet_pton(AF_INET6, literal.substr(1, literal.size() - 2).c_str(), out) == 1;
  };
  return address(a, x) && address(b, y) && memcmp(x, y, sizeof x) == 0;
}

void checkHead(const HttpRequest& request, const HttpSettings& settings, const RequestTarget& target) {
  std::string text = requestHeadText(request.method, target, requestHeadLines(request, settings, target, ""));
  FUZZ_CHECK(text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0, "head \"%s\"", text.c_str());
  std::vector<std::string> lines;
  for (size_t p = 0; p < text.size() - 2;) {
    size_t end = text.find("\r\n", p);
    lines.push_back(text.substr(p, end - p));
    p = end + 2;
  }
  for (const std::string& line : lines)
    FUZZ_CHECK(!hasLineBreakOrNul(line), "line \"%s\" of \"%s\"", line.c_str(), text.c_str());
  const std::string& first = lines[0];
  FUZZ_CHECK(first == request.method + " " + target.path + " HTTP/1.1" &&
                 std::count(first.begin(), first.end(), ' ') == 2,
             "request line \"%s\"", first.c_str());
  FUZZ_CHECK(lines.size() > 1 && lines[1] == "Host: " + target.hostHeader(), "Host line of \"%s\"", text.c_str());
}

void checkHost(const RequestTarget& target) {
  std::string host, port;
  FUZZ_CHECK(curlsHost(target.curlUrl(), host, port), "libcurl refuses \"%s\"", target.curlUrl().c_str());
  FUZZ_CHECK(port == std::to_string(target.port), "port %s of \"%s\"", port.c_str(), target.curlUrl().c_str());
  std::string named = target.hostHeader();
  if (target.port != (target.tls ? 443 : 80)) named.erase(named.rfind(':'));
  // libcurl writes an IPv6 address in its shortest form: the same address.
  FUZZ_CHECK(equalsIgnoreCase(host.c_str(), named.c_str()) || sameIpv6(host, named),
             "libcurl connects to \"%s\", the head names \"%s\"", host.c_str(), named.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> f = fields(std::string(reinterpret_cast<const char*>(data), size), 6);
  HttpRequest request(f[0], f[1]);
  request.contentType = f[2];
  request.bodyFd = 3;
  request.range.from = f[3].empty() ? -1 : 0;
  request.range.ifRange = f[3];
  HttpSettings settings;
  if (!f[4].empty() && !hasLineBreakOrNul(f[4] + f[5]) && f[4].find_first_of(":; \t") == std::string::npos)
    settings.extraHeaders[f[4]] = f[5];
  Result<RequestTarget> target = parseTarget(request);
  // Without a host libcurl refuses the URL: nothing is sent.
  if (!target || target->host.empty()) return 0;
  checkHead(request, settings, *target);
  checkHost(*target);
  return 0;
}
