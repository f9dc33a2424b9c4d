// SPDX-License-Identifier: ISC
// The checks a downloaded component must pass: header numbers at the 32- and 64-bit
// boundaries (where a size_t of the 32-bit target would wrap), the order of the checks,
// strict Base64, signatures and read errors.

#include "hashes.hpp"
#include "update/base64.hpp"
#include "update/verify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <string>
#include <unistd.h>

using namespace qz7;

namespace {

const uint64_t two32 = 1ull << 32;

TEST(HeaderNumber, ReadsDecimalsWithoutWrapping) {
  struct Case {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"-1", 0}, // "%zu" would make SIZE_MAX of it
      {"0", 0},
      {"  \t123", 123},
      {"123abc", 123},
      {"2147483647", 2147483647ull},
      {"2147483648", 2147483648ull},
      {"4294967295", 4294967295ull},
      {"4294967296", two32}, // a 32-bit parse gives 0
      {"4294967297", two32 + 1},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX}, // one more: overflow, never a small number
      {"99999999999999999999999999", UINT64_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseHeaderNumber(c.text), c.value) << '"' << c.text << '"';
}

TEST(HeaderNumber, DeclaredComponentFromHeaders) {
  HttpHeaderMap headers = {{"Content-Length", "4294967301"},
                           {"X-Content-CRC32", "3735928559"},
                           {"X-Content-Signature", "c2ln"},
                           {"x-content-crc32", "1"}};
  DeclaredComponent d = DeclaredComponent::fromHeaders(&headers);
  EXPECT_EQ(d.length, two32 + 5);
  EXPECT_EQ(d.crc32, 3735928559u); // the name as written wins over another spelling
  EXPECT_EQ(d.signature, "c2ln");
  EXPECT_EQ(d.length32(), 0u); // what no caller may take for a real size
  EXPECT_EQ(d.crc32of32(), 3735928559u);

  // Names are case-insensitive: a front end that passes them on in lower case is understood.
  HttpHeaderMap lower = {{"content-length", "12"}, {"x-content-crc32", "34"}, {"X-CONTENT-SIGNATURE", "c2ln"}};
  DeclaredComponent l = DeclaredComponent::fromHeaders(&lower);
  EXPECT_EQ(l.length, 12u);
  EXPECT_EQ(l.crc32, 34u);
  EXPECT_EQ(l.signature, "c2ln");

  DeclaredComponent none = DeclaredComponent::fromHeaders(nullptr);
  EXPECT_EQ(none.length, 0u);
  EXPECT_EQ(none.crc32, 0u);
  EXPECT_EQ(none.signature, "");
}

TEST(HeaderNumber, TheValidatorOfARetryIsAStrongTagOrADateWithoutATag) {
  const std::string date = "Sun, 03 Jan 2027 04:00:00 GMT";
  struct Case {
    HttpHeaderMap headers;
    std::string validator;
  } cases[] = {
      {{{"ETag", "\"5a-1\""}, {"Last-Modified", date}}, "\"5a-1\""},
      {{{"etag", "\"5a-1\""}}, "\"5a-1\""},
      {{{"Last-Modified", date}}, date},
      {{{"ETag", "W/\"5a-1\""}, {"Last-Modified", date}}, ""}, // a weak tag: no date beside it either
      {{{"ETag", "5a-1"}, {"Last-Modified", date}}, ""},       // not a quoted tag
      {{{"ETag", "\"5a 1\""}}, ""},
      {{{"ETag", "\""}}, ""},
      {{{"Last-Modified", "Sun\x01"}}, ""},
      {{{"Last-Modified", ""}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DeclaredComponent::fromHeaders(&c.headers).validator, c.validator)
        << (c.headers.empty() ? "-" : c.headers.begin()->first + ": " + c.headers.begin()->second);
}

std::string messageOf(const ErrorPtr& e) {
  return e ? e->message() : "<ok>";
}

// No key: every case that gets past size and CRC fails at the signature.
TEST(JudgeDownload, SizesAtTheBoundariesNeverPassAsSmallerOnes) {
  struct Case {
    uint64_t declared, actual;
    const char* message;
  } cases[] = {
      {two32, 0, "File does not exist (zero size returned)"},
      {0, two32, "file size does not match, expected: 0, actual: 4294967296"},
      {two32 + 5, 5, "file size does not match, expected: 4294967301, actual: 5"},
      {5, two32 + 5, "file size does not match, expected: 5, actual: 4294967301"},
      {UINT64_MAX, 7, "file size does not match, expected: 18446744073709551615, actual: 7"},
      {two32, two32, "file too large: 4294967296 bytes"},
      {two32 - 1, two32 - 1, "download signature (b64) ... is invalid"},
      {1ull << 31, 1ull << 31, "download signature (b64) ... is invalid"},
  };
  for (const Case& c : cases) {
    DeclaredComponent d;
    d.length = c.declared;
    d.crc32 = 77;
    ReadBack found;
    found.bytes = c.actual;
    found.crc32 = 77;
    SignatureCheck noKey;
    EXPECT_EQ(messageOf(judgeDownload(d, found, noKey)), c.message) << c.declared << " / " << c.actual;
  }
}

TEST(JudgeDownload, CrcChecksComeAfterSizeAndBeforeSignature) {
  DeclaredComponent d;
  d.length = 10;
  d.signature = "0123456789abcdefghijKLMNOP";
  ReadBack found;
  found.bytes = 10;
  found.crc32 = 0x12345678;
  SignatureCheck noKey;
  d.crc32 = 0x12345678ull + two32; // the same low bits: must not match
  EXPECT_EQ(messageOf(judgeDownload(d, found, noKey)),
            "download CRC does not match, expected: 4600387192, found: 305419896");
  d.crc32 = 1;
  EXPECT_EQ(messageOf(judgeDownload(d, found, noKey)), "download CRC does not match, expected: 1, found: 305419896");
  d.crc32 = 0x12345678;
  EXPECT_EQ(messageOf(judgeDownload(d, found, noKey)), "download signature (b64) 0123456789abcdefghij... is invalid");
}

TEST(Base64, StrictDecoding) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"", true, ""},          {"QQ==", true, "A"},        {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},   {"QUJDRA==", true, "ABCD"}, {"QQ=", false, ""},
      {"QQ", false, ""},       {"Q===", false, ""},        {"====", false, ""},
      {"QQ==QUJD", false, ""}, {"QU=D", false, ""},        {"QU I", false, ""},
      {"QUJD\n", false, ""},   {" QUJD", false, ""},       {"!!not*base64!!", false, ""},
      {"QUJ-", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "junk";
    EXPECT_EQ(decodeBase64(c.text, out), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << '"' << c.text << '"';
    }
  }
}

// A key pair of the test's own, the public half in a PEM file.
class SignatureTest : public ::testing::Test {
protected:
  EVP_PKEY* key = nullptr;
  std::string dir, publicPem;

  void SetUp() override {
    char templ[] = "/tmp/qz7verifytestXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    key = EVP_RSA_gen(2048);
    ASSERT_NE(key, nullptr);
    publicPem = dir + "/qz7fwkey.pem";
    FILE* f = fopen(publicPem.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(PEM_write_PUBKEY(f, key), 1);
    fclose(f);
  }
  void TearDown() override {
    EVP_PKEY_free(key);
    unlink(publicPem.c_str());
    unlink((dir + "/notakey.pem").c_str());
    unlink((dir + "/unusable.pem").c_str());
    rmdir(dir.c_str());
  }

  std::string sign(const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    std::string sig(length, '\0');
    EXPECT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &length,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
              1);
    EVP_MD_CTX_free(ctx);
    sig.resize(length);
    std::string b64(4 * ((sig.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]),
                            reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(sig.size()));
    b64.resize(static_cast<size_t>(n));
    return b64;
  }

  bool verifies(const std::string& data, const std::string& signature, const std::string& keyPath) {
    SignatureCheck check;
    if (!Error::isOK(check.prepare(keyPath))) {
      EXPECT_EQ(check.keyCount(), 0u) << "a failed key file leaves no key";
    }
    // in pieces, as the read-back feeds it
    for (size_t i = 0; i < data.size(); i += 1000)
      check.update(data.data() + i, std::min<size_t>(1000, data.size() - i));
    return check.verify(signature);
  }
};

TEST_F(SignatureTest, AKeyFileWithoutAUsableKeySaysWhy) {
  struct Case {
    const char* text; // nullptr: no file
    std::string message;
  } cases[] = {
      {nullptr, "Could not open public key PEM '" + dir + "/absent.pem'"},
      {"", "Could not read public key from PEM"},
      {"-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "Could not read public key from PEM"},
  };
  for (const Case& c : cases) {
    std::string path = dir + "/absent.pem";
    if (c.text) {
      path = dir + "/unusable.pem";
      FILE* f = fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(c.text, f);
      fclose(f);
    }
    SignatureCheck check;
    ErrorPtr error = check.prepare(path);
    ASSERT_FALSE(Error::isOK(error)) << c.message;
    EXPECT_EQ(error->message(), c.message);
    EXPECT_FALSE(check.ready());
  }
}

TEST_F(SignatureTest, VerifiesOnlyTheSignedBytesWithTheKey) {
  std::string data(5000, 'x');
  data[1234] = 'y';
  std::string sig = sign(data);
  ASSERT_EQ(sig.size(), 344u); // RSA-2048 with padding "==": the padding must not reach the verifier
  EXPECT_TRUE(verifies(data, sig, publicPem));

  std::string other = data;
  other[0] ^= 1;
  EXPECT_FALSE(verifies(other, sig, publicPem));
  std::string flipped = sig;
  flipped[100] = flipped[100] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifies(data, flipped, publicPem));
  EXPECT_FALSE(verifies(data, "", publicPem));
  EXPECT_FALSE(verifies(data, sig.substr(0, 340), publicPem));
  EXPECT_FALSE(verifies(data, sig + "\n", publicPem));
  EXPECT_FALSE(verifies(data, sig, dir + "/missing.pem"));
  FILE* f = fopen((dir + "/notakey.pem").c_str(), "w");
  fputs("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n", f);
  fclose(f);
  EXPECT_FALSE(verifies(data, sig, dir + "/notakey.pem"));
}

TEST_F(SignatureTest, OverlongTextFailsEvenWhenItsStartVerifies) {
  std::string data = "payload";
  std::string sig = sign(data);
  EXPECT_TRUE(verifies(data, sig, publicPem));
  // 770 characters is the limit; a valid signature padded beyond it is refused undecoded.
  std::string longer = sig + std::string(maxSignatureLength + 1 - sig.size(), 'A');
  ASSERT_EQ(longer.size(), 771u);
  SignatureCheck check;
  ASSERT_TRUE(Error::isOK(check.prepare(publicPem)));
  check.update(data.data(), data.size());
  EXPECT_FALSE(check.verify(longer));
}

// With a key, the CRC runs beside the digest: both must still see every block in order.
TEST_F(SignatureTest, ReadBackFeedsDigestAndCrcTheWholeFile) {
  std::string data;
  for (size_t i = 0; i < 3 * 512 * 1024 + 333; i++)
    data += static_cast<char>((i * 2654435761u) >> 13);
  std::string path = dir + "/component";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  fclose(f);
  for (bool flipSignature : {false, true}) {
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    SignatureCheck check;
    ASSERT_TRUE(Error::isOK(check.prepare(publicPem)));
    ReadBack r = readBack(fd, check);
    close(fd);
    EXPECT_EQ(r.bytes, data.size());
    EXPECT_EQ(r.crc32, crc32(data.data(), data.size()));
    DeclaredComponent declared;
    declared.length = data.size();
    declared.crc32 = r.crc32;
    declared.signature = sign(flipSignature ? data + "x" : data);
    ErrorPtr e = judgeDownload(declared, r, check);
    EXPECT_EQ(Error::isOK(e), !flipSignature) << Error::textOf(e);
  }
  unlink(path.c_str());
}

// Read behind a writer: the pieces taken while the file grows, a request beyond its end, and a
// rewrite from byte 0 must all come to the sums of the file as it ends up.
TEST_F(SignatureTest, ReadingBehindAGrowingFileSumsWhatItEndsUpHolding) {
  std::string first(300 * 1024 + 11, 'a'), rest, again;
  for (size_t i = 0; i < 500 * 1024; i++)
    rest += static_cast<char>((i * 7919) >> 5);
  again = rest + first;
  std::string path = dir + "/growing";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  SignatureCheck check;
  ASSERT_TRUE(Error::isOK(check.prepare(publicPem)));
  FileReadBack file(fd, check);
  file.readUpTo(100 * 1024);
  EXPECT_EQ(file.position(), 100u * 1024);
  file.readUpTo(first.size() + 4096); // the writer is not there yet
  EXPECT_EQ(file.position(), first.size());
  ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ReadBack r = file.finish();
  std::string whole = first + rest;
  EXPECT_EQ(r.bytes, whole.size());
  EXPECT_EQ(r.crc32, crc32(whole.data(), whole.size()));
  EXPECT_TRUE(check.verify(sign(whole)));

  // Rewritten from the start after part of it was read: the sums are those of the new file.
  SignatureCheck check2;
  ASSERT_TRUE(Error::isOK(check2.prepare(publicPem)));
  FileReadBack file2(fd, check2);
  file2.readUpTo(200 * 1024);
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(pwrite(fd, again.data(), again.size(), 0), static_cast<ssize_t>(again.size()));
  file2.restart();
  file2.readUpTo(50 * 1024);
  r = file2.finish();
  close(fd);
  EXPECT_EQ(r.bytes, again.size());
  EXPECT_EQ(r.crc32, crc32(again.data(), again.size()));
  EXPECT_TRUE(check2.verify(sign(again)));
  unlink(path.c_str());
}

TEST(ReadBack, CountsAndChecksumsEveryByte) {
  char templ[] = "/tmp/qz7readbackXXXXXX";
  int fd = mkstemp(templ);
  ASSERT_GE(fd, 0);
  unlink(templ);
  // More than one read block, and not a multiple of it.
  std::string data;
  for (size_t i = 0; i < 600 * 1024 + 7; i++)
    data += static_cast<char>((i * 7919) >> 3);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  SignatureCheck noKey;
  ReadBack r = readBack(fd, noKey);
  close(fd);
  EXPECT_TRUE(Error::isOK(r.readError));
  EXPECT_EQ(r.bytes, data.size());
  EXPECT_EQ(r.crc32, crc32(data.data(), data.size()));
}

TEST(ReadBack, AReadErrorFailsTheDownloadWhateverWasDeclared) {
  int fd = open("/tmp", O_RDONLY | O_DIRECTORY); // read() gives EISDIR
  ASSERT_GE(fd, 0);
  SignatureCheck noKey;
  ReadBack r = readBack(fd, noKey);
  close(fd);
  ASSERT_TRUE(r.readError);
  EXPECT_STREQ(r.readError->domain(), "System");
  DeclaredComponent d; // zero length and CRC declared: a zero count must not get by as "matching"
  ErrorPtr e = judgeDownload(d, r, noKey);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->message()).rfind("Cannot read back download file: ", 0), 0u) << e->message();
}

} // namespace
