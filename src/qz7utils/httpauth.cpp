// SPDX-License-Identifier: ISC
#include "httpauth.hpp"

#include "cryptoapi.hpp"
#include "strings.hpp"

#include <cstring>
#include <strings.h>

namespace qz7 {

namespace {

// A longer one is no nonce a server means (and would grow every later request).
constexpr size_t maxNonceLength = 255;

std::string md5Hex(const std::string& text) {
  const CryptoApi* crypto = cryptoApi();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!crypto || crypto->digest(text.data(), text.size(), md, &length, crypto->md5(), nullptr) != 1)
    return std::string();
  return binaryToHex(std::string(reinterpret_cast<char*>(md), length), false);
}

std::string base64(const std::string& bytes) {
  const CryptoApi* crypto = cryptoApi();
  if (!crypto) return std::string();
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = crypto->encode_block(reinterpret_cast<unsigned char*>(&out[0]),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

} // namespace

bool hasAuthScheme(const std::string& text, const char* scheme) {
  size_t n = strlen(scheme);
  if (text.size() < n || strncasecmp(text.c_str(), scheme, n) != 0) return false;
  return text.size() == n || text[n] == ' ' || text[n] == '\t';
}

std::map<std::string, std::string> parseAuthParams(const std::string& text) {
  std::map<std::string, std::string> params;
  size_t p = 0;
  const size_t n = text.size();
  while (p < n) {
    while (p < n && (text[p] == ',' || text[p] == ' ' || text[p] == '\t'))
      ++p;
    size_t nameStart = p;
    while (p < n && text[p] != '=' && text[p] != ',' && text[p] != ' ' && text[p] != '\t')
      ++p;
    std::string name = lowerCase(text.substr(nameStart, p - nameStart));
    while (p < n && (text[p] == ' ' || text[p] == '\t'))
      ++p;
    if (p >= n || text[p] != '=') continue; // a bare token carries nothing we use
    ++p;
    while (p < n && (text[p] == ' ' || text[p] == '\t'))
      ++p;
    std::string value;
    if (p < n && text[p] == '"') {
      ++p;
      while (p < n && text[p] != '"') {
        if (text[p] == '\\' && p + 1 < n) ++p;
        value += text[p++];
      }
      if (p < n) ++p; // closing quote
    } else {
      while (p < n && text[p] != ',' && text[p] != ' ' && text[p] != '\t')
        value += text[p++];
    }
    if (!name.empty()) params[name] = value;
  }
  return params;
}

std::string basicAuthLine(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + base64(user + ":" + password);
}

DigestChallenge DigestChallenge::fromParams(const std::string& text) {
  auto params = parseAuthParams(text);
  DigestChallenge d;
  d.valid = true;
  d.realm = params["realm"];
  d.domain = params["domain"];
  d.nonce = params["nonce"];
  d.opaque = params["opaque"];
  d.algorithm = params["algorithm"];
  d.stale = params["stale"];
  d.qop = params["qop"];
  return d;
}

void DigestChallenge::takeNextNonce(const std::string& authenticationInfo) {
  auto params = parseAuthParams(authenticationInfo);
  auto next = params.find("nextnonce");
  if (next != params.end() && !next->second.empty() && next->second.size() <= maxNonceLength) nonce = next->second;
}

Result<std::string> DigestChallenge::answer(const std::string& user, const std::string& password,
                                            const std::string& method, const std::string& uri,
                                            const std::string& cnonce) {
  if (!valid || realm.empty() || nonce.empty() || lowerCase(qop).find("auth") == std::string::npos)
    return makeError(1, "Cannot answer the digest challenge (realm, nonce or qop=auth missing)");
  ++counter;
  std::string nc = stringFormat("%08lX", counter);
  std::string ha1 = md5Hex(user + ":" + realm + ":" + password);
  std::string ha2 = md5Hex(method + ":" + uri);
  std::string response = md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
  std::string line = stringFormat("Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                                  "response=\"%s\", algorithm=\"MD5\", cnonce=\"%s\", nc=%s, qop=\"auth\"",
                                  user.c_str(), realm.c_str(), nonce.c_str(), uri.c_str(), response.c_str(),
                                  cnonce.c_str(), nc.c_str());
  if (!opaque.empty()) stringFormatAppend(line, ", opaque=\"%s\"", opaque.c_str());
  return line;
}

} // namespace qz7
