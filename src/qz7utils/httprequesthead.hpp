// SPDX-License-Identifier: ISC
// The request head, built and checked before anything is sent: a pure function of the request,
// the client's settings and the authorization line. libcurl is told only "scheme://host:port/"
// and these lines, so the host it connects to is the one the head names.
#pragma once

#include "httpcomm.hpp"
#include "result.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qz7 {

/// Where a request goes.
struct RequestTarget {
  bool tls = false;
  std::string scheme;
  /// As in the URL: a name, an IPv4 address or "[v6]" with its zone id.
  std::string host;
  uint16_t port = 0;
  /// The request target, query included, never the fragment.
  std::string path;

  /// All libcurl is told of the URL.
  std::string curlUrl() const;
  /// The port only when it is not the scheme's, and no zone id of an IPv6 address (it names an
  /// interface of ours, nothing of the server's).
  std::string hostHeader() const;
};

/// The target of a request, or why it cannot be sent as it is: HttpCommError invalidProtocol
/// for a scheme other than http and https, invalidRequest for anything that would change the
/// head (a blank or control character in the URL or method, a control character in the content
/// type or If-Range, user info that is anyone's guess, a bad port, a host URL parsers read
/// differently). Nothing is sent in either case.
Result<RequestTarget> parseTarget(const HttpRequest& request);

/// The header lines after the request line, as libcurl's list takes them: ours in order, then
/// the empty "Name:" lines that keep libcurl from adding its own. `authLine` has no line end.
std::vector<std::string> requestHeadLines(const HttpRequest& request, const HttpSettings& settings,
                                          const RequestTarget& target, const std::string& authLine);

/// The head those lines give on the wire: the request line, every line libcurl sends ("Name;"
/// as "Name:", the removals left out), the blank line.
std::string requestHeadText(const std::string& method, const RequestTarget& target,
                            const std::vector<std::string>& lines);

} // namespace qz7
