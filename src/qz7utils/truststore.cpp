#include "truststore.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>

namespace qz7 {

namespace {

const char* bundlePath() {
  const char* path = secure_getenv(X509_get_default_cert_file_env());
  return path ? path : X509_get_default_cert_file();
}

// A whole public CA bundle, parsed into the store, is about a megabyte of certificates of which a
// connection needs one or two. Called only for a name the store does not hold yet.
int bundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || !name) return 0;
  BIO* in = BIO_new_file(bundlePath(), "r");
  if (!in) {
    ERR_clear_error(); // no bundle: as for the default paths, the directory alone
    return 0;
  }
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  int found = 0;
  while (X509* cert = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) {
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 && X509_STORE_add_cert(store, cert) == 1 &&
        !found) {
      // The caller takes its own reference of what we return and drops none: like the hashed
      // directory's lookup, hand out the store's certificate without one of ours.
      if (X509_OBJECT_set1_X509(ret, cert) == 1) {
        X509_free(cert);
        found = 1;
      }
    }
    X509_free(cert);
  }
  ERR_clear_error(); // the end of the bundle reads as an error
  BIO_free(in);
  return found;
}

X509_LOOKUP_METHOD* bundleLookup() {
  static X509_LOOKUP_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    method = X509_LOOKUP_meth_new("qz7 CA bundle by subject");
    if (method) X509_LOOKUP_meth_set_get_by_subject(method, bundleBySubject);
  });
  return method;
}

} // namespace

bool addDefaultTrustPaths(X509_STORE* store) {
  X509_LOOKUP_METHOD* bundle = bundleLookup();
  if (!store || !bundle || !X509_STORE_add_lookup(store, bundle)) return false;
  // What the default paths add after the bundle; they ignore a missing directory or store.
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  if (X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store())) X509_LOOKUP_add_store(uri, nullptr);
#endif
  ERR_clear_error();
  return true;
}

} // namespace qz7
