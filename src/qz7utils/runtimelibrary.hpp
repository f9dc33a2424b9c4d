// SPDX-License-Identifier: ISC
#pragma once

#include "result.hpp"

#include <dlfcn.h>
#include <mutex>
#include <string>

namespace qz7 {

/// A shared library opened at its first use instead of linked (its loading would cost every
/// start). Symbols are resolved by name; the first failure is kept as the error to report.
/// The library stays loaded: TLS and crypto libraries cannot be unloaded safely.
class RuntimeLibrary {
public:
  /// `shownName` names the library in "<shownName> lacks <symbol>".
  RuntimeLibrary(const char* soname, const char* shownName) : shownName_(shownName) {
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* e = dlerror();
      error_ = std::string("cannot load ") + soname + ": " + (e ? e : "unknown error");
    }
  }

  bool isOpen() const { return handle_ != nullptr; }
  /// Why the library cannot serve (code 1: the failed load or the first symbol missing); empty
  /// while neither happened.
  ErrorPtr error() const { return error_.empty() ? ErrorPtr() : makeError(1, error_); }

  /// A symbol the caller can do without: null when absent, and no error.
  void* optional(const char* name) const { return dlsym(handle_, name); }

  /// A symbol the caller needs: false (and the error, if it is the first) when absent.
  template <class F> bool resolve(F& fn, const char* name) {
    fn = reinterpret_cast<F>(optional(name));
    if (!fn && error_.empty()) error_ = std::string(shownName_) + " lacks " + name;
    return fn != nullptr;
  }

private:
  void* handle_ = nullptr;
  const char* shownName_;
  std::string error_;
};

/// A table of a library's functions, filled at its first use and then shared by every caller
/// (thread-safe: an HTTP worker may be the first to ask). `load` fills the table and returns why
/// it cannot (its message is kept for every later caller), or an empty handle when it is complete.
template <class Api> class LoadOnce {
public:
  using Loader = ErrorPtr (*)(Api& api);
  explicit LoadOnce(Loader load) : load_(load) {}

  /// The table, or why it could not be loaded. Each failing call gets an error of its own (code
  /// 1, the loader's message): handles are counted without atomics and must not be shared
  /// between threads.
  Result<const Api*> get() {
    std::call_once(once_, [this] {
      ErrorPtr error = load_(api_);
      loaded_ = Error::isOK(error);
      if (!loaded_) reason_ = error->message();
    });
    if (!loaded_) return makeError(1, reason_);
    return &api_;
  }

private:
  Loader load_;
  std::once_flag once_;
  Api api_{};
  bool loaded_ = false;
  std::string reason_;
};

} // namespace qz7
