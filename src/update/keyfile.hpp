// SPDX-License-Identifier: ISC
// The vendor's public key file: one PEM key, or several one after another while a maker rolls
// its key over.
#pragma once

#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace qz7 {

struct CryptoApi;

/// The PEM blocks of a key file's text, each from its BEGIN line to the end of its END line;
/// text between them is no part of any.
std::vector<std::string> pemBlocks(const std::string& text);

/// The public key of one PEM text; nullptr when it holds none that can be read.
EVP_PKEY* readPublicKey(const CryptoApi* crypto, const std::string& pem);

} // namespace qz7
