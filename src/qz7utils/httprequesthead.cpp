// SPDX-License-Identifier: ISC
#include "httprequesthead.hpp"

#include "strings.hpp"
#include "url.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>

namespace qz7 {

namespace {

// A blank or a control character would split the request line or a header line on the wire.
bool isSendable(const std::string& text) {
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

// A header value may hold blanks, but no control character, which would end its line on the wire.
bool isHeaderValue(const std::string& text) {
  for (unsigned char c : text)
    if (c < ' ' || c == 0x7F) return false;
  return true;
}

bool isHostByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool isIpv6Literal(const std::string& host) {
  size_t zone = host.find('%');
  size_t end = zone == std::string::npos ? host.size() - 1 : zone;
  if (host.size() < 3 || host.back() != ']' || end < 2) return false;
  unsigned char address[16];
  if (inet_pton(AF_INET6, host.substr(1, end - 1).c_str(), address) != 1) return false;
  if (zone == std::string::npos) return true;
  size_t id = host.compare(zone, 3, "%25") == 0 ? zone + 3 : zone + 1;
  // An interface name: at most 15 characters (IFNAMSIZ), all libcurl takes.
  if (id >= host.size() - 1 || host.size() - 1 - id > 15) return false;
  return std::all_of(host.begin() + static_cast<long>(id), host.end() - 1,
                     [](char c) { return isHostByte(static_cast<unsigned char>(c)); });
}

bool isDecimal(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host whose last label is a number is an IPv4 address to URL parsers, which read "0x7f.1",
// "0177.0.0.1" or "2130706433" as 127.0.0.1: only the dotted decimal form all of them write
// alike is taken.
bool isNumberHost(const std::string& host) {
  std::string last = host.substr(host.rfind('.', host.size() > 1 ? host.size() - 2 : 0) + 1);
  if (!last.empty() && last.back() == '.') last.pop_back();
  bool hex = last.size() > 1 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
             std::all_of(last.begin() + 2, last.end(), [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
  return hex || isDecimal(last);
}

bool isDottedDecimal(const std::string& host) {
  size_t parts = 0;
  for (size_t p = 0; p <= host.size(); ++parts) {
    size_t dot = std::min(host.find('.', p), host.size());
    std::string part = host.substr(p, dot - p);
    if (!isDecimal(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0') || atoi(part.c_str()) > 255)
      return false;
    p = dot + 1;
  }
  return parts == 4;
}

// A host that every URL parser reads as we do, so that the host libcurl connects to (it parses
// "scheme://host:port/" of ours) is the one in the Host header: a name or IPv4 address of
// letters, digits and "-._~" (an IPv4 address in dotted decimal), or an IPv6 literal with an
// optional zone id ("%25lo" or "%lo").
// Anything else may end the host early ('?', '\\'), be decoded by one parser and not another
// ("%31"), or reach the head raw (bytes beyond ASCII).
bool isPlainHost(const std::string& host) {
  if (host[0] == '[') return isIpv6Literal(host);
  if (isNumberHost(host) && !isDottedDecimal(host)) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return isHostByte(static_cast<unsigned char>(c)); });
}

ErrorPtr invalid(const char* text) {
  return ErrorPtr(new HttpCommError(HttpCommError::invalidRequest, text));
}

// What in the request, apart from its URL's authority, would change the head.
ErrorPtr unsendableParts(const HttpRequest& request) {
  if (!isSendable(request.url)) return invalid("URL holds a blank or a control character");
  if (request.method.empty() || !isSendable(request.method))
    return invalid("method is empty or holds a blank or a control character");
  if (!isHeaderValue(request.contentType)) return invalid("content type holds a control character");
  if (!isHeaderValue(request.range.ifRange)) return invalid("If-Range holds a control character");
  return ErrorPtr();
}

// Host and port from the authority, or why they cannot be sent.
ErrorPtr takeAuthority(const std::string& hostPart, const std::string& userInfo, RequestTarget& target) {
  // Which '@' ends the user info is anyone's guess: the host one client takes is not another's.
  if (hostPart.find('@') != std::string::npos) return invalid("URL holds more than one '@' before its path");
  // A parser that takes '\' for '/' would end the host there, in the user info too.
  if (userInfo.find('\\') != std::string::npos) return invalid("URL holds a '\\' before its path");
  if (!splitHostPort(hostPart.c_str(), &target.host, &target.port)) return invalid("port is no number from 1 to 65535");
  if (!target.host.empty() && !isPlainHost(target.host))
    return invalid("host is no name of letters, digits and \"-._~\" nor an IPv6 literal");
  return ErrorPtr();
}

} // namespace

std::string RequestTarget::curlUrl() const {
  return stringFormat("%s://%s:%u/", scheme.c_str(), host.c_str(), static_cast<unsigned>(port));
}

std::string RequestTarget::hostHeader() const {
  std::string name = host;
  size_t zone = !name.empty() && name[0] == '[' ? name.find('%') : std::string::npos;
  if (zone != std::string::npos) name.erase(zone, name.find(']', zone) - zone);
  if (port != (tls ? 443 : 80)) stringFormatAppend(name, ":%u", static_cast<unsigned>(port));
  return name;
}

Result<RequestTarget> parseTarget(const HttpRequest& request) {
  RequestTarget target;
  // The fragment is the client's own: never sent.
  std::string url = request.url.substr(0, request.url.find('#'));
  std::string hostPart, user, password;
  splitUrl(url.c_str(), &target.scheme, &hostPart, &target.path, &user, &password);
  if (target.scheme != "http" && target.scheme != "https")
    return ErrorPtr(new HttpCommError(HttpCommError::invalidProtocol, "invalid protocol"));
  target.tls = target.scheme == "https";
  target.port = target.tls ? 443 : 80;
  ErrorPtr error = unsendableParts(request);
  if (!error) error = takeAuthority(hostPart, user + password, target);
  if (error) return error;
  if (target.path.empty()) target.path = "/";
  return target;
}

// The head exactly as we want it: libcurl writes the request line, then our lines in order, and
// adds nothing when told (the empty "Accept:" and friends remove what it would add).
std::vector<std::string> requestHeadLines(const HttpRequest& request, const HttpSettings& settings,
                                          const RequestTarget& target, const std::string& authLine) {
  std::vector<std::string> lines{"Host: " + target.hostHeader()};
  if (!authLine.empty()) lines.push_back(authLine);
  if (!request.body.empty()) {
    lines.push_back("Content-Type: " + request.contentType);
    lines.push_back(stringFormat("Content-Length: %ld", static_cast<long>(request.body.size())));
  } else {
    lines.push_back("Content-Length: 0");
  }
  if (request.range.from >= 0 && request.bodyFd >= 0) {
    lines.push_back("Range: bytes=" + std::to_string(request.range.from) + "-");
    if (!request.range.ifRange.empty()) lines.push_back("If-Range: " + request.range.ifRange);
  }
  // libcurl drops "Name: " without a value; "Name;" is its way of sending an empty one.
  for (const auto& header : settings.extraHeaders)
    lines.push_back(header.second.empty() ? header.first + ";" : header.first + ": " + header.second);
  for (const char* implicit : {"Accept", "Expect", "User-Agent"}) {
    bool given =
        std::any_of(settings.extraHeaders.begin(), settings.extraHeaders.end(),
                    [implicit](const auto& header) { return equalsIgnoreCase(header.first.c_str(), implicit); });
    if (!given) lines.push_back(std::string(implicit) + ":");
  }
  return lines;
}

// libcurl's reading of its list: "Name:" with nothing after the colon removes a header of its
// own, "Name;" sends it empty, a line with neither is left out.
static bool blankFrom(const std::string& line, size_t from) {
  return line.find_first_not_of(" \t", from) == std::string::npos;
}

std::string requestHeadText(const std::string& method, const RequestTarget& target,
                            const std::vector<std::string>& lines) {
  std::string text = method + " " + target.path + " HTTP/1.1\r\n";
  for (const std::string& line : lines) {
    size_t colon = line.find(':');
    size_t semicolon = line.find(';');
    if (colon != std::string::npos && !blankFrom(line, colon + 1))
      text += line + "\r\n";
    else if (colon == std::string::npos && semicolon != std::string::npos && blankFrom(line, semicolon + 1))
      text += line.substr(0, semicolon) + ":\r\n";
  }
  return text + "\r\n";
}

} // namespace qz7
