// SPDX-License-Identifier: ISC
#include "error.hpp"

#include "strings.hpp"

#include <cerrno>
#include <cstring>

namespace qz7 {

// Builds error values and their texts, where an empty handle means success. The factories format a
// message and wrap it with a code; descriptionText() joins message, domain and code on first use
// and caches the result, which the message setters clear. An error without a message reads like
// "Error (System:2)".
std::string Error::buildDescription() const {
  std::string d = message_.empty() ? std::string("Error") : message_;
  d += ' ';
  stringFormatAppend(d, "(%s:%ld)", domain(), code_);
  return d;
}

const char* Error::descriptionText() const {
  // Empty means not built yet. The returned pointer holds only until the message changes or the
  // error is destroyed.
  if (description_.empty()) description_ = buildDescription();
  return description_.c_str();
}

std::string Error::textOf(const ErrorPtr& error) {
  return error ? error->descriptionText() : "<none>";
}

bool Error::hasDomain(const char* domain) const {
  // Compares the text, so a base class domain does not match a derived error.
  return std::strcmp(this->domain(), domain) == 0;
}

bool Error::matches(const char* domain, long code) const {
  return code_ == code && (domain == nullptr || hasDomain(domain));
}

void Error::setMessageFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  description_.clear();
  message_ = stringFormatV(format, args);
  va_end(args);
}

void Error::prependMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  description_.clear();
  message_.insert(0, stringFormatV(format, args));
  va_end(args);
}

ErrorPtr SysError::fromErrno(const char* context) {
  // Call it directly after the failing function, before anything else can change errno.
  return fromCode(errno, context);
}

ErrorPtr SysError::fromCode(int errnoValue, const char* context) {
  if (errnoValue == 0) return ErrorPtr();
  return ErrorPtr(new SysError(errnoValue, nonNull(context) + std::string(std::strerror(errnoValue))));
}

ErrorPtr WebError::forStatus(int status, const char* format, ...) {
  if (status == 0) return ErrorPtr();
  va_list args;
  va_start(args, format);
  ErrorPtr e(new WebError(status, stringFormatV(format, args)));
  va_end(args);
  return e;
}

ErrorPtr TextError::withText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ErrorPtr e(new TextError(1, stringFormatV(format, args)));
  va_end(args);
  return e;
}

} // namespace qz7
