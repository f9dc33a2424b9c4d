// SPDX-License-Identifier: ISC
// The request head as a table: a request and the client's settings, the text that goes out (or
// the refusal before anything is sent).

#include "httprequesthead.hpp"

#include <gtest/gtest.h>

using namespace qz7;

namespace {

// One row of the table. A null `head` picks the refused path, where `refusal` must be set because
// it is compared as a string; in an accepted row `refusal` is not read and stays null.
struct Case {
  const char* url;
  const char* method;
  const char* body;
  const char* head; // nullptr: refused with `refusal`
  const char* refusal;
  // Scheme, host and port with a bare "/" behind them: the port is written out even where it is
  // the default, and user info, path and query are gone. Compared for accepted rows alone, so
  // refused rows hold "".
  const char* curlUrl;
};

// Accepted rows pin what differs between the two outputs. A default port (80 for http, 443 for
// https) is left out of Host but stands in `curlUrl`; a zone such as "%25lo" is cut from Host but
// kept in `curlUrl` as it was written. Refused rows mostly sit just past a rule: ports 0 and 65536
// around the valid range, 256 as the last part of an IPv4 address. A host whose last label reads
// as a number must be a dotted decimal address, so "h.1x" passes while "h.0x1" does not.
const Case cases[] = {
    {"http://h/p", "GET", "", "GET /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", nullptr, "http://h:80/"},
    {"https://h:8443/p?q=1#frag", "GET", "", "GET /p?q=1 HTTP/1.1\r\nHost: h:8443\r\nContent-Length: 0\r\n\r\n",
     nullptr, "https://h:8443/"},
    {"https://h:443", "GET", "", "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", nullptr, "https://h:443/"},
    {"http://h?x=1", "GET", "", "GET /?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", nullptr, "http://h:80/"},
    {"http://u:pw@h:8080/a", "POST", "{}",
     "POST /a HTTP/1.1\r\nHost: h:8080\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n", nullptr,
     "http://h:8080/"},
    {"http://[::1%25lo]:81/x", "GET", "", "GET /x HTTP/1.1\r\nHost: [::1]:81\r\nContent-Length: 0\r\n\r\n", nullptr,
     "http://[::1%25lo]:81/"},
    {"http://[fe80::1%eth0]/x", "GET", "", "GET /x HTTP/1.1\r\nHost: [fe80::1]\r\nContent-Length: 0\r\n\r\n", nullptr,
     "http://[fe80::1%eth0]:80/"},
    {"ftp://h/p", "GET", "", nullptr, "invalid protocol", ""},
    {"HTTP://h/p", "GET", "", nullptr, "invalid protocol", ""},
    {"http://h/a b", "GET", "", nullptr, "URL holds a blank or a control character", ""},
    {"http://h/p", "GET /x", "", nullptr, "method is empty or holds a blank or a control character", ""},
    {"http://h/p", "", "", nullptr, "method is empty or holds a blank or a control character", ""},
    {"http://a@b@h/p", "GET", "", nullptr, "URL holds more than one '@' before its path", ""},
    {"http://h:0/p", "GET", "", nullptr, "port is no number from 1 to 65535", ""},
    {"http://h:65536/p", "GET", "", nullptr, "port is no number from 1 to 65535", ""},
    {"http://h:80x/p", "GET", "", nullptr, "port is no number from 1 to 65535", ""},
    {"http://127.0.0.1?.example.test:8080/p", "GET", "", nullptr,
     "host is no name of letters, digits and \"-._~\" nor an IPv6 literal", ""},
    {"http://127.0.0.%31:8080/p", "GET", "", nullptr,
     "host is no name of letters, digits and \"-._~\" nor an IPv6 literal", ""},
    {"http://h\xc3\xa9/p", "GET", "", nullptr, "host is no name of letters, digits and \"-._~\" nor an IPv6 literal",
     ""},
    {"http://[::1]x/p", "GET", "", nullptr, "host is no name of letters, digits and \"-._~\" nor an IPv6 literal", ""},
    {"http://[::1%]/p", "GET", "", nullptr, "host is no name of letters, digits and \"-._~\" nor an IPv6 literal", ""},
    {"http://[g::1]/p", "GET", "", nullptr, "host is no name of letters, digits and \"-._~\" nor an IPv6 literal", ""},
    {"http://evil\\@h/p", "GET", "", nullptr, "URL holds a '\\' before its path", ""},
    {"http://[::0]/x", "GET", "", "GET /x HTTP/1.1\r\nHost: [::0]\r\nContent-Length: 0\r\n\r\n", nullptr,
     "http://[::0]:80/"},
    {"http://[f:e8:01]/p", "GET", "", nullptr, "host is no name of letters, digits and \"-._~\" nor an IPv6 literal",
     ""},
    {"http://[::1%25abcdefghijklmnop]/p", "GET", "", nullptr,
     "host is no name of letters, digits and \"-._~\" nor an IPv6 literal", ""},
    // An IPv4 address only in the dotted decimal form every parser writes alike.
    {"http://10.1.2.3:8/p", "GET", "", "GET /p HTTP/1.1\r\nHost: 10.1.2.3:8\r\nContent-Length: 0\r\n\r\n", nullptr,
     "http://10.1.2.3:8/"},
    {"http://h.1x/p", "GET", "", "GET /p HTTP/1.1\r\nHost: h.1x\r\nContent-Length: 0\r\n\r\n", nullptr,
     "http://h.1x:80/"},
    {"http://0x7f.1/p", "GET", "", nullptr, "host is no name of letters, digits and \"-._~\" nor an IPv6 literal", ""},
    {"http://2130706433/p", "GET", "", nullptr, "host is no name of letters, digits and \"-._~\" nor an IPv6 literal",
     ""},
    {"http://0177.0.0.1/p", "GET", "", nullptr, "host is no name of letters, digits and \"-._~\" nor an IPv6 literal",
     ""},
    {"http://1.2.3.256/p", "GET", "", nullptr, "host is no name of letters, digits and \"-._~\" nor an IPv6 literal",
     ""},
    {"http://h.0x1/p", "GET", "", nullptr, "host is no name of letters, digits and \"-._~\" nor an IPv6 literal", ""},
};

} // namespace

TEST(RequestHead, TextOrRefusalByTable) {
  // Left at its defaults, so no row's expected text has a header that comes from the settings.
  HttpSettings settings;
  for (const Case& c : cases) {
    HttpRequest request(c.url, c.method);
    request.body = c.body;
    // Set for each row, yet the expected text has a Content-Type only where there is a body: "{}"
    // gives the type and a length of 2, an empty body gives "Content-Length: 0" alone.
    request.contentType = "text/plain";
    // URL and method are both judged here, before a head is built, so a bad method such as "GET
    // /x" also shows up as a refused target.
    Result<RequestTarget> target = parseTarget(request);
    if (!c.head) {
      // An assertion rather than an expectation, since the next lines read the error, which a good
      // target would not have. It ends the whole test, so later rows are not run.
      ASSERT_FALSE(target.ok()) << c.url;
      EXPECT_STREQ(target.error()->message(), c.refusal) << c.url;
      // The scheme has its own code and the other refusals share one. The std::string makes this a
      // comparison of contents; two plain pointers would be compared by address.
      EXPECT_EQ(target.error()->code(), std::string(c.refusal) == "invalid protocol" ? HttpCommError::invalidProtocol
                                                                                     : HttpCommError::invalidRequest);
      // A refused row has no target to dereference and no expected head to compare with.
      continue;
    }
    ASSERT_TRUE(target.ok()) << c.url << ": " << Error::textOf(target.error());
    // The empty last argument means that there is no Authorization line.
    EXPECT_EQ(requestHeadText(request.method, *target, requestHeadLines(request, settings, *target, "")), c.head)
        << c.url;
    EXPECT_EQ(target->curlUrl(), c.curlUrl) << c.url;
  }
}

// Fixes the order of the head: Host, Authorization, content type and length, Range and If-Range,
// then the extra headers.
TEST(RequestHead, RangeCredentialsAndExtraHeadersInTheirPlaces) {
  HttpSettings settings;
  // The extra headers are expected in order of name, so X-Colon comes out before X-Empty although
  // it is given after it. The other two probe the colon: an empty value must still be sent as
  // "X-Empty:", and a value that ends in a colon must not be taken for a line that removes a
  // header.
  settings.extraHeaders = {{"Accept", "application/json"}, {"X-Empty", ""}, {"X-Colon", "a:"}};
  HttpRequest request("http://h/c", "POST");
  request.body = "x";
  request.contentType = "application/json";
  request.bodyFd = 3;
  // With a start and no end the range is open: 400 becomes "bytes=400-". The quotes in the
  // If-Range value belong to it and are sent along.
  request.range.from = 400;
  request.range.ifRange = "\"5a-1\"";
  Result<RequestTarget> target = parseTarget(request);
  ASSERT_TRUE(target.ok());
  std::vector<std::string> lines = requestHeadLines(request, settings, *target, "Authorization: Basic dTpw");
  EXPECT_EQ(requestHeadText("POST", *target, lines),
            "POST /c HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\nContent-Type: application/json\r\n"
            "Content-Length: 1\r\nRange: bytes=400-\r\nIf-Range: \"5a-1\"\r\nAccept: application/json\r\n"
            "X-Colon: a:\r\nX-Empty:\r\n\r\n");
  // libcurl's own Expect and User-Agent are removed; the given Accept stands.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Expect:"), 1);
  // For libcurl a line of a name and a colon with nothing behind it removes its own header of that
  // name. Such lines are in the list but not in the text compared above.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "User-Agent:"), 1);
  // An "Accept:" line here would be a removal, at odds with the Accept that the settings give.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Accept:"), 0);

  request.bodyFd = -1; // a range only for a body that goes to a descriptor
  // Only the lines are built anew; the target parsed above still fits, as neither URL nor method
  // has changed.
  lines = requestHeadLines(request, settings, *target, "");
  // The search for "Range" covers "If-Range" as well, because the one name contains the other.
  EXPECT_EQ(requestHeadText("POST", *target, lines).find("Range"), std::string::npos);

  // Sent as it is, the CR LF would end the If-Range line and make "X: 1" a header of its own.
  // `bodyFd` is still -1, so the value is checked even where no range would be sent.
  request.range.ifRange = "\"a\"\r\nX: 1";
  target = parseTarget(request);
  ASSERT_FALSE(target.ok());
  EXPECT_STREQ(target.error()->message(), "If-Range holds a control character");
}
