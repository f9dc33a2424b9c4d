// SPDX-License-Identifier: ISC
#pragma once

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
  const std::string& error() const { return error_; }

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
/// (thread-safe: an HTTP worker may be the first to ask). `load` fills the table and returns
/// whether it is complete, else gives the reason, which every later caller gets too.
template <class Api> class LoadOnce {
public:
  using Loader = bool (*)(Api& api, std::string& error);
  explicit LoadOnce(Loader load) : load_(load) {}

  /// The table, or null when it could not be loaded (`error`, if given, then receives why).
  const Api* get(std::string* error) {
    std::call_once(once_, [this] { loaded_ = load_(api_, error_); });
    if (!loaded_ && error) *error = error_;
    return loaded_ ? &api_ : nullptr;
  }

private:
  Loader load_;
  std::once_flag once_;
  Api api_{};
  bool loaded_ = false;
  std::string error_;
};

} // namespace qz7
