// libcurl, loaded on first use. Linking it would load some thirty libraries at every start of the
// tool, which costs several milliseconds in every mode; only the web requests need it.
#pragma once

#include <curl/curl.h>

#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_st X509_STORE;

namespace qz7 {

struct CurlApi {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  // The OpenSSL that libcurl runs on, for our own trust-store set-up; null when libcurl was built
  // with another TLS library (its own CA options are used then).
  int (*ssl_ctx_set_default_verify_paths)(SSL_CTX* ctx);
  int (*ssl_ctx_load_verify_locations)(SSL_CTX* ctx, const char* file, const char* dir);
  X509_STORE* (*ssl_ctx_get_cert_store)(const SSL_CTX* ctx);
};

/// Loads and initialises libcurl once (thread-safe; call it on the main thread before the first
/// worker starts). Null when it cannot be loaded; `error` then receives the reason.
const CurlApi* curlApi(std::string* error = nullptr);

} // namespace qz7
