// SPDX-License-Identifier: ISC
#include "curlapi.hpp"

#include "runtimelibrary.hpp"

#ifndef QZ7_CURL_LIBRARY
#define QZ7_CURL_LIBRARY "libcurl.so.4"
#endif

namespace qz7 {

namespace {

// Fills a table of libcurl function pointers at run time, initialises the library and shares the
// table with all callers. load() resolves the required functions, then the optional OpenSSL ones,
// and runs the global initialisation last. loadCurlApi() keeps the outcome in a static and reports
// errors; curlApi() gives only the pointer, or null.
ErrorPtr load(CurlApi& api) {
  RuntimeLibrary lib(QZ7_CURL_LIBRARY, "libcurl");
  if (!lib.isOpen()) return lib.error();
  // Kept out of the table because it is called only here.
  decltype(&curl_global_init) global_init = nullptr;
  bool ok = lib.resolve(global_init, "curl_global_init");
  ok = lib.resolve(api.easy_init, "curl_easy_init") && ok;
  ok = lib.resolve(api.easy_cleanup, "curl_easy_cleanup") && ok;
  ok = lib.resolve(api.easy_setopt, "curl_easy_setopt") && ok;
  ok = lib.resolve(api.easy_getinfo, "curl_easy_getinfo") && ok;
  ok = lib.resolve(api.easy_strerror, "curl_easy_strerror") && ok;
  ok = lib.resolve(api.multi_init, "curl_multi_init") && ok;
  ok = lib.resolve(api.multi_cleanup, "curl_multi_cleanup") && ok;
  ok = lib.resolve(api.multi_add_handle, "curl_multi_add_handle") && ok;
  ok = lib.resolve(api.multi_remove_handle, "curl_multi_remove_handle") && ok;
  ok = lib.resolve(api.multi_perform, "curl_multi_perform") && ok;
  ok = lib.resolve(api.multi_poll, "curl_multi_poll") && ok;
  ok = lib.resolve(api.multi_wakeup, "curl_multi_wakeup") && ok;
  ok = lib.resolve(api.multi_info_read, "curl_multi_info_read") && ok;
  ok = lib.resolve(api.multi_strerror, "curl_multi_strerror") && ok;
  ok = lib.resolve(api.slist_append, "curl_slist_append") && ok;
  ok = lib.resolve(api.slist_free_all, "curl_slist_free_all") && ok;
  if (!ok) return lib.error();
  // Looked up through libcurl's own dependencies: found exactly when it runs on OpenSSL.
  api.ssl_ctx_set_default_verify_paths =
      reinterpret_cast<int (*)(SSL_CTX*)>(lib.optional("SSL_CTX_set_default_verify_paths"));
  api.ssl_ctx_load_verify_locations =
      reinterpret_cast<int (*)(SSL_CTX*, const char*, const char*)>(lib.optional("SSL_CTX_load_verify_locations"));
  api.ssl_ctx_get_cert_store =
      reinterpret_cast<X509_STORE* (*)(const SSL_CTX*)>(lib.optional("SSL_CTX_get_cert_store"));
  // All three or none: if just one is missing, the other two are cleared as well, so a test of any
  // one of them answers for the set.
  if (!api.ssl_ctx_set_default_verify_paths || !api.ssl_ctx_load_verify_locations || !api.ssl_ctx_get_cert_store) {
    api.ssl_ctx_set_default_verify_paths = nullptr;
    api.ssl_ctx_load_verify_locations = nullptr;
    api.ssl_ctx_get_cert_store = nullptr;
  }
  // Must succeed before any handle is made. It comes after the lookups because the error text
  // needs easy_strerror.
  CURLcode rc = global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return makeError(1, std::string("libcurl initialisation failed: ") + api.easy_strerror(rc));
  return ErrorPtr();
}

} // namespace

Result<const CurlApi*> loadCurlApi() {
  static LoadOnce<CurlApi> api(load);
  return api.get();
}

// Drops the error text, so a caller that has to explain a failure needs loadCurlApi().
const CurlApi* curlApi() {
  return loadCurlApi().valueOr(nullptr);
}

} // namespace qz7
