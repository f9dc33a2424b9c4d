// SPDX-License-Identifier: ISC
#include "truststore.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Two CAs of one name (a renewed key), another CA, a leaf from each (naming its CA's key, so the
// right one of the two can be told); bundles and hashed directories made of them.
struct Certs {
  std::string dir;
  bool ok = false;
};

const Certs& certs() {
  static Certs c = [] {
    Certs c;
    char templ[] = "/tmp/qz7trust.XXXXXX";
    if (!mkdtemp(templ)) return c;
    c.dir = templ;
    std::string script = "set -e; cd '" + c.dir + "'\n" + R"(
ca() { # file subject
  openssl ecparam -name prime256v1 -genkey -noout -out "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 3650 -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf() { # file ca
  openssl ecparam -name prime256v1 -genkey -noout -out "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
  printf 'authorityKeyIdentifier=keyid:always\nbasicConstraints=CA:FALSE\n' >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial 7 -days 3650 -out "$1.pem" \
    -extfile "$1.ext"
}
ca a-old "/CN=qz7 trust A"
ca a-new "/CN=qz7 trust A"
ca b "/CN=qz7 trust B"
leaf leaf-a-old a-old
leaf leaf-a-new a-new
leaf leaf-b b
cat b.pem a-old.pem a-new.pem >bundle-all.pem
cp a-old.pem bundle-a-old.pem
mkdir dir-empty dir-b dir-a-new
cp b.pem dir-b/ && openssl rehash dir-b
cp a-new.pem dir-a-new/ && openssl rehash dir-a-new
)";
    std::string path = c.dir + "/make.sh";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return c;
    fputs(script.c_str(), f);
    fclose(f);
    c.ok = system(("sh '" + path + "' >'" + c.dir + "/make.log' 2>&1").c_str()) == 0;
    return c;
  }();
  static struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (!dir.empty() && system(("rm -rf '" + dir + "'").c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
  } cleanup{c.dir};
  return c;
}

X509* readCert(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  return x;
}

/// Whether the leaf verifies against a store set up by `setUp`.
template <class SetUp> bool verifies(const std::string& leafPath, SetUp setUp) {
  X509* leaf = readCert(leafPath);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = leaf && store && ctx && setUp(store) && X509_STORE_CTX_init(ctx, store, leaf, nullptr) == 1 &&
            X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leaf);
  return ok;
}

struct Case {
  const char* bundle; // file name in the certificate directory, or one that does not exist
  const char* dir;
  const char* leaf;
  bool trusted;
};

// The verdicts of OpenSSL's own default paths: a name found in the bundle is not looked up in
// the directory (hence the renewed CA of a directory is not reached when the bundle has the old).
const Case cases[] = {
    {"bundle-all.pem", "dir-empty", "leaf-b", true},        {"bundle-all.pem", "dir-empty", "leaf-a-old", true},
    {"bundle-all.pem", "dir-empty", "leaf-a-new", true}, // the second CA of the same name
    {"bundle-a-old.pem", "dir-empty", "leaf-b", false},     {"bundle-a-old.pem", "dir-b", "leaf-b", true},
    {"bundle-a-old.pem", "dir-a-new", "leaf-a-new", false}, {"missing.pem", "dir-a-new", "leaf-a-new", true},
    {"missing.pem", "dir-b", "leaf-a-old", false},
};

TEST(TrustStore, DefaultPathsFoundOnDemandAsOpenSslFindsThem) {
  const Certs& c = certs();
  ASSERT_TRUE(c.ok) << "see " << c.dir << "/make.log";
  for (const Case& k : cases) {
    std::string bundle = c.dir + "/" + k.bundle, dir = c.dir + "/" + k.dir, leaf = c.dir + "/" + k.leaf + ".pem";
    setenv(X509_get_default_cert_file_env(), bundle.c_str(), 1);
    setenv(X509_get_default_cert_dir_env(), dir.c_str(), 1);
    bool reference = verifies(leaf, [](X509_STORE* s) { return X509_STORE_set_default_paths(s) == 1; });
    bool ours = verifies(leaf, [](X509_STORE* s) { return qz7::Error::isOK(qz7::addDefaultTrustPaths(s)); });
    EXPECT_EQ(reference, k.trusted) << k.bundle << " " << k.dir << " " << k.leaf;
    EXPECT_EQ(ours, k.trusted) << k.bundle << " " << k.dir << " " << k.leaf;
  }
  unsetenv(X509_get_default_cert_file_env());
  unsetenv(X509_get_default_cert_dir_env());
}

TEST(TrustStore, NoStoreIsRefused) {
  qz7::ErrorPtr refused = qz7::addDefaultTrustPaths(nullptr);
  ASSERT_TRUE(refused);
  EXPECT_STREQ(refused->message(), "no certificate store");
}

} // namespace
