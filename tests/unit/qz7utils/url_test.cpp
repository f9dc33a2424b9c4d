// SPDX-License-Identifier: ISC
// URLs taken apart, and form fields.
#include "url.hpp"

#include <gtest/gtest.h>

using namespace qz7;

// ---- URLs
// ---------------------------------------------------------------------------------------------------

TEST(Url, SplitUrl) {
  struct Case {
    const char *url, *scheme, *host, *path, *user, *password;
  } cases[] = {
      {"https://user:pw@host:8080/a?b=1", "https", "host:8080", "/a?b=1", "user", "pw"},
      {"host?x=1", "", "host", "/?x=1", "", ""},
      {"http://host", "http", "host", "", "", ""},
      {"http://host/", "http", "host", "/", "", ""},
      {"http://user@host/p", "http", "host", "/p", "user", ""},
      {"https://h.example?q=1", "https", "h.example", "/?q=1", "", ""},
      {"http://[fe80::1]:8080/x", "http", "[fe80::1]:8080", "/x", "", ""},
      {"plainhost", "", "plainhost", "", "", ""},
      {"file:///etc/x", "file", "etc", "/x", "", ""},
      // user info ends the authority only when it stands in it
      {"http://h/p?mail=a@other:81/x", "http", "h", "/p?mail=a@other:81/x", "", ""},
      {"http://h?a@b", "http", "h", "/?a@b", "", ""},
      {"http://u@h/p@q", "http", "h", "/p@q", "u", ""},
  };
  for (const auto& c : cases) {
    std::string scheme = "?", host = "?", path = "?", user = "?", password = "?";
    splitUrl(c.url, &scheme, &host, &path, &user, &password);
    EXPECT_EQ(c.scheme, scheme) << c.url;
    EXPECT_EQ(c.host, host) << c.url;
    EXPECT_EQ(c.path, path) << c.url;
    EXPECT_EQ(c.user, user) << c.url;
    EXPECT_EQ(c.password, password) << c.url;
  }
}

TEST(Url, SplitUrlOutputsMayBeOmitted) {
  std::string host, password;
  splitUrl("https://u:secret@example.org:443/p", nullptr, &host, nullptr, nullptr, &password);
  EXPECT_EQ("example.org:443", host);
  EXPECT_EQ("secret", password);
  splitUrl("https://example.org", nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(Url, SplitHostPort) {
  struct Case {
    const char* hostPart;
    const char* host;
    uint16_t port; // 443 means "left unchanged"
    bool valid;    // a port, if any, from 1 to 65535
  } cases[] = {
      {"[fe80::1]:8080", "[fe80::1]", 8080, true},
      {"[fe80::1]", "[fe80::1]", 443, true},
      {"myhost", "myhost", 443, true},
      {"myhost:80", "myhost", 80, true},
      {"myhost:", "myhost", 443, true},
      {"myhost:x1", "myhost", 443, false},
      {"myhost:65535", "myhost", 65535, true},
      {"myhost:99999", "myhost", 443, false},
      {"10.0.0.1:0", "10.0.0.1", 0, false},
      {"myhost:80x", "myhost", 80, false},
      {"myhost:-1", "myhost", 443, false},
  };
  for (const auto& c : cases) {
    std::string host = "?";
    uint16_t port = 443;
    EXPECT_EQ(splitHostPort(c.hostPart, &host, &port), c.valid) << c.hostPart;
    EXPECT_EQ(c.host, host) << c.hostPart;
    EXPECT_EQ(c.port, port) << c.hostPart;
  }
  uint16_t port = 1;
  EXPECT_TRUE(splitHostPort("h:2", nullptr, &port));
  EXPECT_EQ(2, port);
}

// ---- forms

TEST(Forms, PercentEncodeAndFormFields) {
  struct {
    const char* text;
    bool plus;
    const char* encoded;
  } cases[] = {
      {"a b/c", true, "a+b%2Fc"},     {"a b/c", false, "a%20b%2Fc"},        {"AZaz09", true, "AZaz09"},
      {"-_.~", true, "%2D%5F%2E%7E"}, {"\xc3\xa4\x01", false, "%C3%A4%01"}, {"", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(percentEncode(c.text, c.plus), c.encoded) << c.text;
  EXPECT_EQ(percentEncode(std::string("a\0b", 3), false), "a%00b");

  std::string form;
  addFormField(form, "user name", "x&y=z");
  EXPECT_EQ(form, "user+name=x%26y%3Dz");
  addFormField(form, "k", "");
  EXPECT_EQ(form, "user+name=x%26y%3Dz&k=");
}
