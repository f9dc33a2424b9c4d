// SPDX-License-Identifier: ISC
// The head of a response as libcurl hands it over, one line at a time, and what it allows of the
// body: pure, so that a table or a fuzzer can take it apart without a connection.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qz7 {

class ResponseHead {
public:
  /// Takes one line of the head (its line end may be there). True once it was the blank line
  /// that ends the final head; an interim 1xx head is forgotten when the next one begins.
  bool take(std::string line);
  /// Of the current head: 0 before a status line, or for one without a number.
  int status() const { return status_; }
  /// In order, as received.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  /// The first header of that name, in any case; nullptr when there is none.
  const std::string* first(const char* name) const;

  /// One header line without its line end: the name before the first colon, the value after it
  /// without blanks at either end. False for a line without a name.
  static bool parseLine(const std::string& line, std::string& name, std::string& value);

private:
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

/// How much of the body a head lets through.
struct BodyBound {
  enum Kind {
    unbounded, ///< no length declared, no limit of the request's
    bounded,   ///< at most `bytes`
    disagrees, ///< Content-Length headers that differ: no body can be framed by them
    tooLarge,  ///< the declared length is beyond the request's limit, `bytes`
  };
  Kind kind = unbounded;
  uint64_t bytes = 0;
  /// What the limit is, for the error ("its declared length of N bytes", "N bytes").
  std::string text;
};

/// The head's Content-Length (every one the same), within `maxBody` whatever it says; without one,
/// `maxUndeclared`. A limit of 0 is none.
BodyBound bodyBound(const ResponseHead& head, uint64_t maxBody, uint64_t maxUndeclared);

} // namespace qz7
