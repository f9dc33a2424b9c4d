#pragma once

#include <dlfcn.h>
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

} // namespace qz7
