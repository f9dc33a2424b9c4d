// SPDX-License-Identifier: ISC
// The system's default trust store ("*") for a TLS context, read on demand.
#pragma once

#include "error.hpp"

typedef struct x509_store_st X509_STORE;

namespace qz7 {

/// Gives `store` the certificates OpenSSL's default verify paths give it (the CA bundle file,
/// then the hashed CA directory, each as the usual environment variables may name them), found
/// for the same names in the same order. The bundle is not parsed whole into the store up front:
/// each lookup reads it through and keeps only the certificates with the name asked for, as the
/// hashed directory does by itself. An error when the store cannot take the lookups (OpenSSL's
/// error queue then tells why).
ErrorPtr addDefaultTrustPaths(X509_STORE* store);

} // namespace qz7
