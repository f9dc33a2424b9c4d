// SPDX-License-Identifier: ISC
#include "truststore.hpp"

#include "cryptoapi.hpp"

#include <cstdlib>
#include <mutex>

namespace qz7 {

namespace {

// The lookups run only in a store made by the library: it is loaded.
const CryptoApi& crypto() {
  return *cryptoApi();
}

const char* bundlePath() {
  const char* path = secure_getenv(crypto().x509_get_default_cert_file_env());
  return path ? path : crypto().x509_get_default_cert_file();
}

// A whole public CA bundle, parsed into the store, is about a megabyte of certificates of which a
// connection needs one or two. Called only for a name the store does not hold yet.
int bundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509 || !name) return 0;
  const CryptoApi& c = crypto();
  BIO* in = c.bio_new_file(bundlePath(), "r");
  if (!in) {
    c.err_clear_error(); // no bundle: as for the default paths, the directory alone
    return 0;
  }
  X509_STORE* store = c.x509_lookup_get_store(lookup);
  int found = 0;
  while (X509* cert = c.pem_read_bio_x509_aux(in, nullptr, nullptr, nullptr)) {
    if (c.x509_name_cmp(c.x509_get_subject_name(cert), name) == 0 && c.x509_store_add_cert(store, cert) == 1 &&
        !found) {
      // The caller takes its own reference of what we return and drops none: like the hashed
      // directory's lookup, hand out the store's certificate without one of ours.
      if (c.x509_object_set1_x509(ret, cert) == 1) {
        c.x509_free(cert);
        found = 1;
      }
    }
    c.x509_free(cert);
  }
  c.err_clear_error(); // the end of the bundle reads as an error
  c.bio_free(in);
  return found;
}

X509_LOOKUP_METHOD* bundleLookup() {
  static X509_LOOKUP_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    method = crypto().x509_lookup_meth_new("qz7 CA bundle by subject");
    if (method) crypto().x509_lookup_meth_set_get_by_subject(method, bundleBySubject);
  });
  return method;
}

} // namespace

ErrorPtr addDefaultTrustPaths(X509_STORE* store) {
  if (!store) return makeError(1, "no certificate store");
  Result<const CryptoApi*> loaded = loadCryptoApi();
  if (!loaded) return loaded.error();
  const CryptoApi& c = crypto();
  X509_LOOKUP_METHOD* bundle = bundleLookup();
  if (!bundle || !c.x509_store_add_lookup(store, bundle)) return makeError(1, "cannot add the CA bundle lookup");
  // What the default paths add after the bundle; they ignore a missing directory or store.
  if (X509_LOOKUP* dir = c.x509_store_add_lookup(store, c.x509_lookup_hash_dir()))
    c.x509_lookup_ctrl(dir, X509_L_ADD_DIR, nullptr, X509_FILETYPE_DEFAULT, nullptr); // X509_LOOKUP_add_dir
#ifdef X509_L_ADD_STORE
  if (c.x509_lookup_store) {
    if (X509_LOOKUP* uri = c.x509_store_add_lookup(store, c.x509_lookup_store()))
      c.x509_lookup_ctrl(uri, X509_L_ADD_STORE, nullptr, 0, nullptr); // X509_LOOKUP_add_store
  }
#endif
  c.err_clear_error();
  return ErrorPtr();
}

} // namespace qz7
