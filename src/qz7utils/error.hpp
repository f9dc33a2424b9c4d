// SPDX-License-Identifier: ISC
// Error values: failures travel as counted handles, an empty handle is success.
#pragma once

#include "qz7obj.hpp"
#include "strings.hpp"

#include <cstdarg>
#include <string>

namespace qz7 {

class Error;

/// A failure, or success when empty. It must be looked at: a result dropped on purpose says so
/// with ignore(), so that a forgotten one is a compiler warning.
class [[nodiscard]] ErrorPtr : public boost::intrusive_ptr<Error> {
public:
  using boost::intrusive_ptr<Error>::intrusive_ptr;
  ErrorPtr() = default;
  ErrorPtr(const boost::intrusive_ptr<Error>& error) : boost::intrusive_ptr<Error>(error) {}
  /// Drops the error knowingly (the caller's rules say the failure does not matter).
  void ignore() const {}
};

class Error : public QZ7Obj {
  long code_;
  std::string message_;
  mutable std::string description_;

public:
  explicit Error(long code) : code_(code) {}
  Error(long code, std::string message) : code_(code), message_(std::move(message)) {}

  long code() const { return code_; }
  const char* message() const { return message_.c_str(); }
  static constexpr const char* domainName = "Error_baseClass";
  virtual const char* domain() const { return domainName; }
  virtual std::string buildDescription() const;

  /// The full description "<message> (<domain>:<code>)", cached.
  const char* descriptionText() const;

  /// "<none>" for an empty handle, else the description.
  static std::string textOf(const ErrorPtr& error);
  /// True for an empty handle or code 0.
  static bool isOK(const ErrorPtr& error) { return !error || error->code() == 0; }

  bool hasDomain(const char* domain) const;
  static bool hasDomain(const ErrorPtr& error, const char* domain) { return error && error->hasDomain(domain); }
  /// True when `error` is of class E (by its domain, as the rest of the system tells errors apart).
  template <class E> static bool is(const ErrorPtr& error) { return hasDomain(error, E::domainName); }
  /// A null domain matches any domain.
  bool matches(const char* domain, long code) const;
  static bool matches(const ErrorPtr& error, const char* domain, long code) {
    return error && error->matches(domain, code);
  }

  void setMessageFormatted(const char* format, ...) QZ7_PRINTF(2, 3);
  void prependMessage(const char* format, ...) QZ7_PRINTF(2, 3);
};

class SysError : public Error {
public:
  using Error::Error;
  static constexpr const char* domainName = "System";
  const char* domain() const override { return domainName; }
  /// Empty handle when errno is 0; the message is the context followed by strerror.
  static ErrorPtr fromErrno(const char* context = nullptr);
  static ErrorPtr fromCode(int errnoValue, const char* context = nullptr);
};

class WebError : public Error {
public:
  using Error::Error;
  static constexpr const char* domainName = "WebError";
  const char* domain() const override { return domainName; }
  static ErrorPtr forStatus(int status, const char* format, ...) QZ7_PRINTF(2, 3);
  /// The HTTP status a WebError carries; 0 for any other error and for success.
  static int statusOf(const ErrorPtr& error) { return is<WebError>(error) ? static_cast<int>(error->code()) : 0; }
};

class TextError : public Error {
public:
  using Error::Error;
  static constexpr const char* domainName = "TextError";
  const char* domain() const override { return domainName; }
  static ErrorPtr withText(const char* format, ...) QZ7_PRINTF(1, 2);
};

/// Convenience: a base-class error with code and message.
inline ErrorPtr makeError(long code, std::string message) {
  return ErrorPtr(new Error(code, std::move(message)));
}

} // namespace qz7
