#include "cryptoapi.hpp"

#include <openssl/opensslv.h>

#include <dlfcn.h>
#include <mutex>

// The soname of the libcrypto whose headers we build with.
#ifndef QZ7_CRYPTO_LIBRARY
#define QZ7_CRYPTO_TEXT(x) #x
#define QZ7_CRYPTO_SONAME(v) "libcrypto.so." QZ7_CRYPTO_TEXT(v)
#ifdef OPENSSL_SHLIB_VERSION
#define QZ7_CRYPTO_LIBRARY QZ7_CRYPTO_SONAME(OPENSSL_SHLIB_VERSION)
#else
#define QZ7_CRYPTO_LIBRARY "libcrypto.so." SHLIB_VERSION_NUMBER
#endif
#endif

namespace qz7 {

namespace {

CryptoApi api;
bool loaded = false;
std::string loadError;

template <class F> bool resolve(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn && loadError.empty()) loadError = std::string(QZ7_CRYPTO_LIBRARY " lacks ") + name;
  return fn != nullptr;
}

void load() {
  // The same library the TLS layer of libcurl uses: a second dlopen by soname finds the one
  // already loaded, whichever came first.
  void* lib = dlopen(QZ7_CRYPTO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    loadError = std::string("cannot load " QZ7_CRYPTO_LIBRARY ": ") + (e ? e : "unknown error");
    return;
  }
  bool ok = resolve(lib, api.md_ctx_new, "EVP_MD_CTX_new");
  ok = resolve(lib, api.md_ctx_free, "EVP_MD_CTX_free") && ok;
  ok = resolve(lib, api.digest, "EVP_Digest") && ok;
  ok = resolve(lib, api.digest_update, "EVP_DigestUpdate") && ok;
  ok = resolve(lib, api.digest_verify_init, "EVP_DigestVerifyInit") && ok;
  ok = resolve(lib, api.digest_verify_final, "EVP_DigestVerifyFinal") && ok;
  ok = resolve(lib, api.sha1, "EVP_sha1") && ok;
  ok = resolve(lib, api.sha256, "EVP_sha256") && ok;
  ok = resolve(lib, api.md5, "EVP_md5") && ok;
  ok = resolve(lib, api.pem_read_pubkey, "PEM_read_PUBKEY") && ok;
  ok = resolve(lib, api.pkey_free, "EVP_PKEY_free") && ok;
  ok = resolve(lib, api.encode_block, "EVP_EncodeBlock") && ok;
  ok = resolve(lib, api.decode_block, "EVP_DecodeBlock") && ok;
  ok = resolve(lib, api.err_get_error, "ERR_get_error") && ok;
  ok = resolve(lib, api.err_clear_error, "ERR_clear_error") && ok;
  ok = resolve(lib, api.err_error_string_n, "ERR_error_string_n") && ok;
  ok = resolve(lib, api.x509_get_default_cert_file_env, "X509_get_default_cert_file_env") && ok;
  ok = resolve(lib, api.x509_get_default_cert_file, "X509_get_default_cert_file") && ok;
  ok = resolve(lib, api.bio_new_file, "BIO_new_file") && ok;
  ok = resolve(lib, api.bio_free, "BIO_free") && ok;
  ok = resolve(lib, api.pem_read_bio_x509_aux, "PEM_read_bio_X509_AUX") && ok;
  ok = resolve(lib, api.x509_free, "X509_free") && ok;
  ok = resolve(lib, api.x509_get_subject_name, "X509_get_subject_name") && ok;
  ok = resolve(lib, api.x509_name_cmp, "X509_NAME_cmp") && ok;
  ok = resolve(lib, api.x509_object_set1_x509, "X509_OBJECT_set1_X509") && ok;
  ok = resolve(lib, api.x509_store_add_cert, "X509_STORE_add_cert") && ok;
  ok = resolve(lib, api.x509_store_add_lookup, "X509_STORE_add_lookup") && ok;
  ok = resolve(lib, api.x509_lookup_get_store, "X509_LOOKUP_get_store") && ok;
  ok = resolve(lib, api.x509_lookup_meth_new, "X509_LOOKUP_meth_new") && ok;
  ok = resolve(lib, api.x509_lookup_meth_set_get_by_subject, "X509_LOOKUP_meth_set_get_by_subject") && ok;
  ok = resolve(lib, api.x509_lookup_hash_dir, "X509_LOOKUP_hash_dir") && ok;
  ok = resolve(lib, api.x509_lookup_ctrl, "X509_LOOKUP_ctrl") && ok;
  if (!ok) return; // stays loaded: libcrypto cannot be unloaded anyway (NODELETE)
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  api.x509_lookup_store = reinterpret_cast<X509_LOOKUP_METHOD* (*)()>(dlsym(lib, "X509_LOOKUP_store"));
#endif
  loaded = true;
}

} // namespace

const CryptoApi* cryptoApi(std::string* error) {
  static std::once_flag once;
  std::call_once(once, load);
  if (!loaded && error) *error = loadError;
  return loaded ? &api : nullptr;
}

} // namespace qz7
