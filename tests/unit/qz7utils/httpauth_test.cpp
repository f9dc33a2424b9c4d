// SPDX-License-Identifier: ISC
// HTTP authentication on its own: challenges read, Basic and Digest lines made. The Digest
// response is RFC 2617's worked example; the Basic one RFC 7617's.
#include "httpauth.hpp"

#include <gtest/gtest.h>

using namespace qz7;

TEST(HttpAuth, ParametersOfAChallenge) {
  using Params = std::map<std::string, std::string>;
  struct {
    const char* text;
    Params params;
  } cases[] = {
      {R"(realm="a b", nonce=xyz)", {{"realm", "a b"}, {"nonce", "xyz"}}},
      {R"(Realm = "x" ,, QOP="auth,auth-int")", {{"realm", "x"}, {"qop", "auth,auth-int"}}},
      {R"(realm="say \"hi\"\\")", {{"realm", "say \"hi\"\\"}}},
      {R"(realm="unterminated)", {{"realm", "unterminated"}}},
      {R"(stale, =value, nonce="n")", {{"nonce", "n"}}}, // bare tokens and empty names carry nothing
      {R"(a="1"b="2")", {{"a", "1"}, {"b", "2"}}},       // pairs right after each other
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseAuthParams(c.text), c.params);
  }
}

TEST(HttpAuth, SchemeTokens) {
  EXPECT_TRUE(hasAuthScheme("Basic realm=x", "Basic"));
  EXPECT_TRUE(hasAuthScheme("digest\trealm=x", "Digest"));
  EXPECT_TRUE(hasAuthScheme("Basic", "Basic"));
  EXPECT_FALSE(hasAuthScheme("Basically", "Basic"));
  EXPECT_FALSE(hasAuthScheme("Bas", "Basic"));
}

TEST(HttpAuth, BasicLine) {
  EXPECT_EQ(basicAuthLine("Aladdin", "open sesame"), "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(HttpAuth, DigestAnswersTheChallengeAndCountsTheNonce) {
  DigestChallenge d = DigestChallenge::fromParams(
      R"( realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
      R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")");
  Result<std::string> line = d.answer("Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "Authorization: Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                   "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                   "response=\"6629fae49393a05397450978507c4ef1\", algorithm=\"MD5\", cnonce=\"0a4f113b\", "
                   "nc=00000001, qop=\"auth\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  line = d.answer("Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b");
  ASSERT_TRUE(line.ok());
  EXPECT_NE(line->find("nc=00000002"), std::string::npos) << *line;
}

TEST(HttpAuth, DigestChallengesThatCannotBeAnswered) {
  for (const char* params : {R"(nonce="n", qop="auth")", R"(realm="r", qop="auth")", R"(realm="r", nonce="n")",
                             R"(realm="r", nonce="n", qop="other")"}) {
    SCOPED_TRACE(params);
    DigestChallenge d = DigestChallenge::fromParams(params);
    Result<std::string> line = d.answer("u", "p", "GET", "/", "c");
    ASSERT_FALSE(line.ok());
    EXPECT_STREQ(line.error()->message(), "Cannot answer the digest challenge (realm, nonce or qop=auth missing)");
    EXPECT_EQ(d.counter, 0u);
  }
  DigestChallenge none;
  EXPECT_FALSE(none.answer("u", "p", "GET", "/", "c").ok()) << "no challenge seen";
}

TEST(HttpAuth, NextNonce) {
  struct {
    const char* info;
    const char* nonce;
  } cases[] = {
      {R"(nextnonce="fresh", qop=auth)", "fresh"},
      {R"(qop=auth)", "old"},
      {R"(nextnonce="")", "old"},
      {"", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    DigestChallenge d = DigestChallenge::fromParams(R"(nonce="old")");
    d.takeNextNonce(c.info);
    EXPECT_EQ(d.nonce, c.nonce);
  }
  DigestChallenge d = DigestChallenge::fromParams(R"(nonce="old")");
  d.takeNextNonce("nextnonce=" + std::string(255, 'n'));
  EXPECT_EQ(d.nonce, std::string(255, 'n'));
  d.takeNextNonce("nextnonce=" + std::string(256, 'm'));
  EXPECT_EQ(d.nonce, std::string(255, 'n')) << "a nonce beyond 255 characters is not taken";
}
