// SPDX-License-Identifier: ISC
#include "cryptoapi.hpp"

#include <openssl/opensslv.h>

#include "runtimelibrary.hpp"

// The soname of the libcrypto whose headers we build with.
#ifndef QZ7_CRYPTO_LIBRARY
#define QZ7_CRYPTO_TEXT(x) #x
// Goes through a second macro so that the argument is expanded before # quotes it: with
// OPENSSL_SHLIB_VERSION defined as 3 the result is "libcrypto.so.3". Quoting in one step would
// give the macro's name instead.
#define QZ7_CRYPTO_SONAME(v) "libcrypto.so." QZ7_CRYPTO_TEXT(v)
#ifdef OPENSSL_SHLIB_VERSION
#define QZ7_CRYPTO_LIBRARY QZ7_CRYPTO_SONAME(OPENSSL_SHLIB_VERSION)
#else
// SHLIB_VERSION_NUMBER is already a string literal, so it is joined as it stands, without the
// quoting macro.
#define QZ7_CRYPTO_LIBRARY "libcrypto.so." SHLIB_VERSION_NUMBER
#endif
#endif

namespace qz7 {

namespace {

// Fills a table of libcrypto function pointers at run time and hands the same table to every
// caller. load() opens the library and resolves each entry by name; loadCryptoApi() keeps the
// outcome in a static, and cryptoApi() reduces it to a plain pointer. Code that can report an
// error calls loadCryptoApi() first, since cryptoApi() drops the reason for a failure.
ErrorPtr load(CryptoApi& api) {
  // The same library the TLS layer of libcurl uses: a second dlopen by soname finds the one
  // already loaded, whichever came first.
  RuntimeLibrary lib(QZ7_CRYPTO_LIBRARY, QZ7_CRYPTO_LIBRARY);
  if (!lib.isOpen()) return lib.error();
  bool ok = lib.resolve(api.md_ctx_new, "EVP_MD_CTX_new");
  // The call stands left of && so that it runs even when an earlier name was not found.
  ok = lib.resolve(api.md_ctx_free, "EVP_MD_CTX_free") && ok;
  ok = lib.resolve(api.digest, "EVP_Digest") && ok;
  ok = lib.resolve(api.digest_update, "EVP_DigestUpdate") && ok;
  ok = lib.resolve(api.digest_verify_init, "EVP_DigestVerifyInit") && ok;
  ok = lib.resolve(api.digest_verify_final, "EVP_DigestVerifyFinal") && ok;
  ok = lib.resolve(api.sha1, "EVP_sha1") && ok;
  ok = lib.resolve(api.sha256, "EVP_sha256") && ok;
  ok = lib.resolve(api.md5, "EVP_md5") && ok;
  ok = lib.resolve(api.pem_read_bio_pubkey, "PEM_read_bio_PUBKEY") && ok;
  ok = lib.resolve(api.pkey_free, "EVP_PKEY_free") && ok;
  ok = lib.resolve(api.encode_block, "EVP_EncodeBlock") && ok;
  ok = lib.resolve(api.decode_block, "EVP_DecodeBlock") && ok;
  ok = lib.resolve(api.err_get_error, "ERR_get_error") && ok;
  ok = lib.resolve(api.err_clear_error, "ERR_clear_error") && ok;
  ok = lib.resolve(api.err_error_string_n, "ERR_error_string_n") && ok;
  ok = lib.resolve(api.x509_get_default_cert_file_env, "X509_get_default_cert_file_env") && ok;
  ok = lib.resolve(api.x509_get_default_cert_file, "X509_get_default_cert_file") && ok;
  ok = lib.resolve(api.bio_new_file, "BIO_new_file") && ok;
  ok = lib.resolve(api.bio_new_mem_buf, "BIO_new_mem_buf") && ok;
  ok = lib.resolve(api.bio_free, "BIO_free") && ok;
  ok = lib.resolve(api.pem_read_bio_x509_aux, "PEM_read_bio_X509_AUX") && ok;
  ok = lib.resolve(api.x509_free, "X509_free") && ok;
  ok = lib.resolve(api.x509_get_subject_name, "X509_get_subject_name") && ok;
  ok = lib.resolve(api.x509_name_cmp, "X509_NAME_cmp") && ok;
  ok = lib.resolve(api.x509_object_set1_x509, "X509_OBJECT_set1_X509") && ok;
  ok = lib.resolve(api.x509_store_add_cert, "X509_STORE_add_cert") && ok;
  ok = lib.resolve(api.x509_store_add_lookup, "X509_STORE_add_lookup") && ok;
  ok = lib.resolve(api.x509_lookup_get_store, "X509_LOOKUP_get_store") && ok;
  ok = lib.resolve(api.x509_lookup_meth_new, "X509_LOOKUP_meth_new") && ok;
  ok = lib.resolve(api.x509_lookup_meth_set_get_by_subject, "X509_LOOKUP_meth_set_get_by_subject") && ok;
  ok = lib.resolve(api.x509_lookup_hash_dir, "X509_LOOKUP_hash_dir") && ok;
  ok = lib.resolve(api.x509_lookup_ctrl, "X509_LOOKUP_ctrl") && ok;
  // One missing function fails the whole load, so users of the table need not test the entries
  // resolved above.
  if (!ok) return lib.error();
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  // The type is written out because older headers do not declare this function. A library without
  // it still loads, so this entry must be tested before use.
  api.x509_lookup_store = reinterpret_cast<X509_LOOKUP_METHOD* (*)()>(lib.optional("X509_LOOKUP_store"));
#endif
  return ErrorPtr();
}

} // namespace

Result<const CryptoApi*> loadCryptoApi() {
  static LoadOnce<CryptoApi> api(load);
  return api.get();
}

// Loads the library itself if nobody has yet.
const CryptoApi* cryptoApi() {
  return loadCryptoApi().valueOr(nullptr);
}

} // namespace qz7
