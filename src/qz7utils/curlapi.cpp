#include "curlapi.hpp"

#include <dlfcn.h>
#include <mutex>

#ifndef QZ7_CURL_LIBRARY
#define QZ7_CURL_LIBRARY "libcurl.so.4"
#endif

namespace qz7 {

namespace {

CurlApi api;
bool loaded = false;
std::string loadError;

template <class F> bool resolve(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn && loadError.empty()) loadError = std::string("libcurl lacks ") + name;
  return fn != nullptr;
}

void load() {
  void* lib = dlopen(QZ7_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    loadError = std::string("cannot load " QZ7_CURL_LIBRARY ": ") + (e ? e : "unknown error");
    return;
  }
  decltype(&curl_global_init) global_init = nullptr;
  bool ok = resolve(lib, global_init, "curl_global_init");
  ok = resolve(lib, api.easy_init, "curl_easy_init") && ok;
  ok = resolve(lib, api.easy_cleanup, "curl_easy_cleanup") && ok;
  ok = resolve(lib, api.easy_setopt, "curl_easy_setopt") && ok;
  ok = resolve(lib, api.easy_getinfo, "curl_easy_getinfo") && ok;
  ok = resolve(lib, api.easy_strerror, "curl_easy_strerror") && ok;
  ok = resolve(lib, api.multi_init, "curl_multi_init") && ok;
  ok = resolve(lib, api.multi_cleanup, "curl_multi_cleanup") && ok;
  ok = resolve(lib, api.multi_add_handle, "curl_multi_add_handle") && ok;
  ok = resolve(lib, api.multi_remove_handle, "curl_multi_remove_handle") && ok;
  ok = resolve(lib, api.multi_perform, "curl_multi_perform") && ok;
  ok = resolve(lib, api.multi_poll, "curl_multi_poll") && ok;
  ok = resolve(lib, api.multi_wakeup, "curl_multi_wakeup") && ok;
  ok = resolve(lib, api.multi_info_read, "curl_multi_info_read") && ok;
  ok = resolve(lib, api.multi_strerror, "curl_multi_strerror") && ok;
  ok = resolve(lib, api.slist_append, "curl_slist_append") && ok;
  ok = resolve(lib, api.slist_free_all, "curl_slist_free_all") && ok;
  if (!ok) return; // the library stays loaded: harmless, and unloading TLS libraries is not
  // Looked up through libcurl's own dependencies: found exactly when it runs on OpenSSL.
  api.ssl_ctx_set_default_verify_paths =
      reinterpret_cast<int (*)(SSL_CTX*)>(dlsym(lib, "SSL_CTX_set_default_verify_paths"));
  api.ssl_ctx_load_verify_locations = reinterpret_cast<int (*)(SSL_CTX*, const char*, const char*)>(
      dlsym(lib, "SSL_CTX_load_verify_locations"));
  api.ssl_ctx_get_cert_store =
      reinterpret_cast<X509_STORE* (*)(const SSL_CTX*)>(dlsym(lib, "SSL_CTX_get_cert_store"));
  if (!api.ssl_ctx_set_default_verify_paths || !api.ssl_ctx_load_verify_locations || !api.ssl_ctx_get_cert_store) {
    api.ssl_ctx_set_default_verify_paths = nullptr;
    api.ssl_ctx_load_verify_locations = nullptr;
    api.ssl_ctx_get_cert_store = nullptr;
  }
  CURLcode rc = global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    loadError = std::string("libcurl initialisation failed: ") + api.easy_strerror(rc);
    return;
  }
  loaded = true;
}

} // namespace

const CurlApi* curlApi(std::string* error) {
  static std::once_flag once;
  std::call_once(once, load);
  if (!loaded && error) *error = loadError;
  return loaded ? &api : nullptr;
}

} // namespace qz7
