// SPDX-License-Identifier: ISC
// A value or the error that kept it from being made: the one way for a function with a result
// to fail. Like ErrorPtr it must be looked at.
#pragma once

#include "error.hpp"

#include <cassert>
#include <optional>
#include <utility>

namespace qz7 {

template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : value_(std::move(value)) {}
  /// A failure; the error must not be empty (an empty handle is success, and success has a value).
  Result(ErrorPtr error) : error_(std::move(error)) { assert(error_); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  /// The error; empty on success.
  const ErrorPtr& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  /// The value, or `fallback` when it failed (the caller's rules say the failure does not matter).
  T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }
  /// Drops value and error knowingly (the caller's rules say neither matters).
  void ignore() const {}

private:
  std::optional<T> value_;
  ErrorPtr error_;
};

} // namespace qz7
