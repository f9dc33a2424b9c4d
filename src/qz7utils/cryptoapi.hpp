// SPDX-License-Identifier: ISC
// libcrypto, loaded on first use. Linked, its loading and relocation would be most of the start
// of every run, and only kite names, signature checks and HTTP(S) need it.
#pragma once

#include "result.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace qz7 {

struct CryptoApi {
  // Digests, signatures, Base64
  decltype(&EVP_MD_CTX_new) md_ctx_new;
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  decltype(&EVP_Digest) digest;
  decltype(&EVP_DigestUpdate) digest_update;
  decltype(&EVP_DigestVerifyInit) digest_verify_init;
  decltype(&EVP_DigestVerifyFinal) digest_verify_final;
  decltype(&EVP_sha1) sha1;
  decltype(&EVP_sha256) sha256;
  decltype(&EVP_md5) md5;
  decltype(&PEM_read_bio_PUBKEY) pem_read_bio_pubkey;
  decltype(&EVP_PKEY_free) pkey_free;
  decltype(&EVP_EncodeBlock) encode_block;
  decltype(&EVP_DecodeBlock) decode_block;
  // Error queue
  decltype(&ERR_get_error) err_get_error;
  decltype(&ERR_clear_error) err_clear_error;
  decltype(&ERR_error_string_n) err_error_string_n;
  // The trust store's lookups
  decltype(&X509_get_default_cert_file_env) x509_get_default_cert_file_env;
  decltype(&X509_get_default_cert_file) x509_get_default_cert_file;
  decltype(&BIO_new_file) bio_new_file;
  decltype(&BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&BIO_free) bio_free;
  decltype(&PEM_read_bio_X509_AUX) pem_read_bio_x509_aux;
  decltype(&X509_free) x509_free;
  decltype(&X509_get_subject_name) x509_get_subject_name;
  decltype(&X509_NAME_cmp) x509_name_cmp;
  decltype(&X509_OBJECT_set1_X509) x509_object_set1_x509;
  decltype(&X509_STORE_add_cert) x509_store_add_cert;
  decltype(&X509_STORE_add_lookup) x509_store_add_lookup;
  decltype(&X509_LOOKUP_get_store) x509_lookup_get_store;
  decltype(&X509_LOOKUP_meth_new) x509_lookup_meth_new;
  decltype(&X509_LOOKUP_meth_set_get_by_subject) x509_lookup_meth_set_get_by_subject;
  decltype(&X509_LOOKUP_hash_dir) x509_lookup_hash_dir;
  decltype(&X509_LOOKUP_ctrl) x509_lookup_ctrl;
  /// Null before OpenSSL 3 (no store lookups there).
  X509_LOOKUP_METHOD* (*x509_lookup_store)();
};

/// Loads libcrypto once (thread-safe): its table, or why there is none (code 1, "cannot load
/// libcrypto.so.3: ..." or "libcrypto.so.3 lacks <function>").
Result<const CryptoApi*> loadCryptoApi();
/// The table for code whose caller has loaded it (loadCryptoApi) and answered a failure; null if that
/// load failed.
const CryptoApi* cryptoApi();

} // namespace qz7
