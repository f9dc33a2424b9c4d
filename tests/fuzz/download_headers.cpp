// SPDX-License-Identifier: ISC
// The response head of a component download and the verification it feeds. The input is a
// response head (lines ending in "\n" or "\r\n", status lines included), an empty line, and
// the body, which stands for the downloaded file. A head line "X-Fuzz-Sign: <flags>" has the
// harness add the body's true signature by a key of its own as X-Content-Signature ('L' and
// 'C' among the flags: the true Content-Length and X-Content-CRC32 too). Besides not
// crashing: numbers are read as the verification documents it, Base64 decodes what it encodes,
// and a download is accepted exactly when size, CRC-32 and signature all match.
#include "fuzzing.hpp"
#include "hashes.hpp"
#include "httpcomm.hpp"
#include "httpresponsehead.hpp"
#include "signingkey.hpp"
#include "strings.hpp"
#include "update/base64.hpp"
#include "update/verify.hpp"

#include <fcntl.h>
#include <vector>

using namespace qz7;

namespace {

fuzzing::SigningKey* signingKey = nullptr;
fuzzing::MemoryFile publicKeyFile;
fuzzing::MemoryFile downloadFile;

// The documented reading of a decimal header value, by a different route.
uint64_t expectedNumber(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\n\r\v\f");
  unsigned __int128 value = 0;
  for (; i != std::string::npos && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > UINT64_MAX) return UINT64_MAX;
  }
  return static_cast<uint64_t>(value);
}

const std::string* headerNamed(const HttpHeaderMap& headers, const char* name) {
  auto pos = headers.find(name);
  if (pos != headers.end()) return &pos->second;
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.first.c_str(), name)) return &h.second;
  return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signingKey = new fuzzing::SigningKey;
  publicKeyFile.set(signingKey->publicPem().data(), signingKey->publicPem().size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string input(reinterpret_cast<const char*>(bytes), size);

  // The head as the HTTP layer takes it apart: a status line starts a new head, the first
  // empty line ends it; the map keeps the last value of a name.
  std::vector<std::pair<std::string, std::string>> lines;
  size_t p = 0;
  bool headEnded = false;
  while (p < input.size() && !headEnded) {
    size_t nl = input.find('\n', p);
    size_t end = nl == std::string::npos ? input.size() : nl + 1;
    std::string line = input.substr(p, end - p);
    p = end;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    std::string name, value;
    if (line.compare(0, 5, "HTTP/") == 0) {
      lines.clear();
    } else if (line.empty()) {
      headEnded = true;
    } else if (ResponseHead::parseLine(line, name, value)) {
      FUZZ_CHECK(!name.empty() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':',
                 "name \"%s\" of \"%s\"", name.c_str(), line.c_str());
      FUZZ_CHECK(value.empty() ||
                     (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' && value.back() != '\t'),
                 "value \"%s\"", value.c_str());
      FUZZ_CHECK(line.find(value, name.size() + 1) != std::string::npos, "value \"%s\" of \"%s\"", value.c_str(),
                 line.c_str());
      lines.emplace_back(name, value);
    } else {
      FUZZ_CHECK(line.find(':') == std::string::npos || line[0] == ':', "header line \"%s\" dropped", line.c_str());
    }
  }
  const std::string body = input.substr(p);
  HttpHeaderMap headers;
  for (const auto& h : lines)
    headers[h.first] = h.second;

  for (const auto& h : headers) {
    FUZZ_CHECK(parseHeaderNumber(h.second) == expectedNumber(h.second), "\"%s\" read as %llu", h.second.c_str(),
               static_cast<unsigned long long>(parseHeaderNumber(h.second)));
  }

  std::string trueSignature;
  if (const std::string* flags = headerNamed(headers, "X-Fuzz-Sign")) {
    trueSignature = signingKey->sign(body);
    headers["X-Content-Signature"] = fuzzing::base64(trueSignature);
    if (flags->find('L') != std::string::npos) headers["Content-Length"] = std::to_string(body.size());
    if (flags->find('C') != std::string::npos)
      headers["X-Content-CRC32"] = std::to_string(crc32(body.data(), body.size()));
  }
  DeclaredComponent declared = DeclaredComponent::fromHeaders(&headers);
  const std::string* length = headerNamed(headers, "Content-Length");
  FUZZ_CHECK(declared.length == (length ? expectedNumber(*length) : 0), "length %llu",
             static_cast<unsigned long long>(declared.length));

  std::string raw;
  bool decoded = decodeBase64(declared.signature, raw);
  if (decoded) {
    std::string again;
    FUZZ_CHECK(decodeBase64(fuzzing::base64(raw), again) && again == raw, "Base64 of the decoded signature");
  }
  std::string some = body.substr(0, 64), back;
  FUZZ_CHECK(decodeBase64(fuzzing::base64(some), back) && back == some, "Base64 does not decode what it encodes");

  // The verification of the "downloaded" body.
  downloadFile.set(body);
  int fd = open(downloadFile.path().c_str(), O_RDONLY | O_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "cannot open the download file");
  SignatureCheck signature;
  FUZZ_CHECK(Error::isOK(signature.prepare(publicKeyFile.path())), "the public key does not load");
  ReadBack found = readBack(fd, signature);
  close(fd);
  FUZZ_CHECK(!found.readError && found.bytes == body.size() && found.crc32 == crc32(body.data(), body.size()),
             "read back %llu bytes", static_cast<unsigned long long>(found.bytes));
  ErrorPtr verdict = judgeDownload(declared, found, signature);
  bool shouldPass = !body.empty() && declared.length == body.size() &&
                    declared.crc32 == crc32(body.data(), body.size()) && !trueSignature.empty() && decoded &&
                    raw == trueSignature;
  FUZZ_CHECK(Error::isOK(verdict) == shouldPass, "%s", verdict ? verdict->descriptionText() : "accepted");
  return 0;
}
