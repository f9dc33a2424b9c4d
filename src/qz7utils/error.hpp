// Error values: failures travel as counted handles, an empty handle is success.
#pragma once

#include "qz7obj.hpp"

#include <cstdarg>
#include <string>

#define QZ7_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace qz7 {

QZ7_DECLARE_PTR(Error);

class Error : public QZ7Obj {
  long code_;
  std::string message_;
  mutable std::string description_;

public:
  explicit Error(long code) : code_(code) {}
  Error(long code, std::string message) : code_(code), message_(std::move(message)) {}

  long code() const { return code_; }
  const char* message() const { return message_.c_str(); }
  virtual const char* domain() const { return "Error_baseClass"; }
  virtual std::string buildDescription() const;

  /// The full description "<message> (<domain>:<code>)", cached.
  const char* descriptionText() const;

  /// "<none>" for an empty handle, else the description.
  static std::string textOf(const ErrorPtr& error);
  /// True for an empty handle or code 0.
  static bool isOK(const ErrorPtr& error) { return !error || error->code() == 0; }

  bool hasDomain(const char* domain) const;
  static bool hasDomain(const ErrorPtr& error, const char* domain) { return error && error->hasDomain(domain); }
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
  const char* domain() const override { return "System"; }
  /// Empty handle when errno is 0; the message is the context followed by strerror.
  static ErrorPtr fromErrno(const char* context = nullptr);
  static ErrorPtr fromCode(int errnoValue, const char* context = nullptr);
};

class WebError : public Error {
public:
  using Error::Error;
  const char* domain() const override { return "WebError"; }
  static ErrorPtr forStatus(int status, const char* format, ...) QZ7_PRINTF(2, 3);
};

class TextError : public Error {
public:
  using Error::Error;
  const char* domain() const override { return "TextError"; }
  static ErrorPtr withText(const char* format, ...) QZ7_PRINTF(1, 2);
};

/// Convenience: a base-class error with code and message.
inline ErrorPtr makeError(long code, std::string message) { return ErrorPtr(new Error(code, std::move(message))); }

} // namespace qz7
