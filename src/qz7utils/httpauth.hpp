// SPDX-License-Identifier: ISC
// HTTP authentication: a server's challenge read, and the Authorization line that answers it
// (Basic, and Digest with qop "auth" and MD5). The digests and Base64 are libcrypto's: the
// caller has loaded it (cryptoApi()) before it asks for a line.
#pragma once

#include "result.hpp"

#include <map>
#include <string>

namespace qz7 {

/// `text` starts with the scheme token `scheme` (any case), followed by a blank or the end.
bool hasAuthScheme(const std::string& text, const char* scheme);

/// The parameters of an authentication header (a challenge after its scheme name, or
/// Authentication-Info): name=value pairs separated by commas and blanks, names lower-cased,
/// quoted values with backslash escapes undone. Bare tokens and empty names are left out.
std::map<std::string, std::string> parseAuthParams(const std::string& text);

/// "Authorization: Basic <Base64 of user:password>"
std::string basicAuthLine(const std::string& user, const std::string& password);

/// A server's Digest challenge, as a client keeps it between its requests.
struct DigestChallenge {
  bool valid = false;
  std::string realm, domain, nonce, opaque, algorithm, stale, qop;
  /// Lines made with this nonce so far: the "nc" of the last one.
  unsigned long counter = 0;

  /// From the parameters after "Digest" in a WWW-Authenticate value.
  static DigestChallenge fromParams(const std::string& params);
  /// Takes the "nextnonce" of an Authentication-Info value, when it has a usable one.
  void takeNextNonce(const std::string& authenticationInfo);
  /// The line for `method` on `uri` with the client nonce `cnonce`, counting this use of the
  /// nonce. An error, and nothing counted, when there is no realm or nonce or qop offers no "auth".
  Result<std::string> answer(const std::string& user, const std::string& password, const std::string& method,
                             const std::string& uri, const std::string& cnonce);
};

} // namespace qz7
