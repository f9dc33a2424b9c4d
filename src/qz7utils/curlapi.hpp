// SPDX-License-Identifier: ISC
// libcurl, loaded on first use. Linking it would load some thirty libraries at every start of the
// tool, which costs several milliseconds in every mode; only the web requests need it. Its
// handles have owners here that release them on every way out.
#pragma once

#include "result.hpp"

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
/// worker starts): its table, or why there is none (code 1).
Result<const CurlApi*> loadCurlApi();
/// The table for code whose caller has loaded it (loadCurlApi) and answered a failure; null if that
/// load failed.
const CurlApi* curlApi();

// Variadic curl options must get exactly the type they expect.
inline CURLcode setLong(const CurlApi* api, CURL* h, CURLoption o, long v) {
  return api->easy_setopt(h, o, v);
}
inline CURLcode setText(const CurlApi* api, CURL* h, CURLoption o, const char* v) {
  return api->easy_setopt(h, o, v);
}
inline CURLcode setPointer(const CurlApi* api, CURL* h, CURLoption o, void* v) {
  return api->easy_setopt(h, o, v);
}

// ---- libcurl's handles, each released by its owner on every way out

class CurlEasy {
  const CurlApi* api_;
  CURL* handle_;

public:
  explicit CurlEasy(const CurlApi* api) : api_(api), handle_(api->easy_init()) {}
  ~CurlEasy() {
    if (handle_) api_->easy_cleanup(handle_); // closes the connection
  }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  CURL* get() const { return handle_; }
};

class CurlMulti {
  const CurlApi* api_;
  CURLM* handle_;

public:
  explicit CurlMulti(const CurlApi* api) : api_(api), handle_(api->multi_init()) {}
  ~CurlMulti() {
    if (handle_) api_->multi_cleanup(handle_);
  }
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;
  CURLM* get() const { return handle_; }
};

/// An easy handle added to a multi handle for the lifetime of this object.
class CurlTransfer {
  const CurlApi* api_;
  CURLM* multi_;
  CURL* easy_;

public:
  CurlTransfer(const CurlApi* api, CURLM* multi, CURL* easy) : api_(api), multi_(multi), easy_(easy) {
    api_->multi_add_handle(multi_, easy_);
  }
  ~CurlTransfer() { api_->multi_remove_handle(multi_, easy_); }
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;
};

class CurlHeaderList {
  const CurlApi* api_;
  struct curl_slist* lines_ = nullptr;

public:
  explicit CurlHeaderList(const CurlApi* api) : api_(api) {}
  ~CurlHeaderList() { api_->slist_free_all(lines_); }
  CurlHeaderList(const CurlHeaderList&) = delete;
  CurlHeaderList& operator=(const CurlHeaderList&) = delete;
  void add(const std::string& line) {
    if (struct curl_slist* longer = api_->slist_append(lines_, line.c_str())) lines_ = longer;
  }
  struct curl_slist* get() const {
    return lines_;
  }
};

} // namespace qz7
