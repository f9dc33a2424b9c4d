// SPDX-License-Identifier: ISC
#include "curlapi.hpp"
#include "files.hpp"
#include "httpcomm.hpp"
#include "httprequesthead.hpp"
#include "jsonobject.hpp"
#include "testwebserver.hpp"
#include "url.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>

using namespace qz7;
using testweb::chunk;
using testweb::Connection;
using testweb::Request;
using testweb::response;
using testweb::Server;

// pipe2 of this program: fails with EMFILE while failingPipes is above 0, else the real one.
// Running out of descriptors for real would starve the sanitizers' runtime as well, which
// needs a pipe of its own to check an object's type.
std::atomic<int> failingPipes{0};

// glibc declares its functions noexcept for C++, musl does not: the definition matches either.
#ifdef __GLIBC__
#define QZ7_LIBC_NOEXCEPT noexcept
#else
#define QZ7_LIBC_NOEXCEPT
#endif
extern "C" int pipe2(int fds[2], int flags) QZ7_LIBC_NOEXCEPT {
  using Pipe2 = int (*)(int*, int);
  static Pipe2 real = reinterpret_cast<Pipe2>(dlsym(RTLD_NEXT, "pipe2"));
  for (int n = failingPipes.load(); n > 0;) {
    if (failingPipes.compare_exchange_weak(n, n - 1)) {
      errno = EMFILE;
      return -1;
    }
  }
  return real(fds, flags);
}

namespace {

struct Outcome {
  int calls = 0; // final calls
  std::string text;
  ErrorPtr error;
  HttpResponse response;           // of the final call
  std::vector<std::string> pieces; // streamed calls before the final one
};

HttpRequest request(const std::string& url, const char* method = "GET", const char* body = nullptr,
                    const char* contentType = nullptr) {
  HttpRequest r(url, method);
  r.body = body ? body : "";
  r.contentType = contentType ? contentType : "";
  return r;
}

void expectError(const ErrorPtr& error, const char* domain, long code, const char* message = nullptr) {
  ASSERT_TRUE(error) << "expected " << domain << ":" << code;
  EXPECT_STREQ(error->domain(), domain) << error->descriptionText();
  EXPECT_EQ(error->code(), code) << error->descriptionText();
  if (message) {
    EXPECT_STREQ(error->message(), message);
  }
}

class HttpCommTest : public ::testing::Test {
protected:
  MainLoop& loop = MainLoop::current();
  HttpCommPtr http{new HttpComm(MainLoop::current())};

  /// Runs the loop until the final callback. `onPiece` sees each streamed piece.
  Outcome run(HttpRequest rq, std::function<void(const std::string&)> onPiece = nullptr) {
    Outcome o;
    HttpComm* client = http.get();
    ErrorPtr busy =
        http->sendRequest(std::move(rq), [&o, client, onPiece, this](const HttpResponse& r, ErrorPtr error) {
          if (client->inProgress()) {
            o.pieces.push_back(r.text);
            if (onPiece) onPiece(r.text);
            return;
          }
          o.calls++;
          o.text = r.text;
          o.error = error;
          o.response = r;
          loop.terminate(0);
        });
    EXPECT_FALSE(busy);
    if (busy) return o;
    awaitLoop();
    return o;
  }
  Outcome run(const std::string& url) { return run(HttpRequest(url)); }

  void awaitLoop() {
    TimerTicket guard; // against a hang only; nothing here measures time
    loop.scheduleIn(
        guard, [this](MLTimer&, MLTime) { loop.terminate(2); }, 60 * Second);
    EXPECT_EQ(loop.run(true), 0) << "the request never completed";
  }
};

Server::Tls tlsWith(const std::string& cert, const std::string& key, const std::string& clientCa = "") {
  return Server::Tls{cert, key, clientCa};
}

} // namespace

TEST_F(HttpCommTest, OtherSchemesFailWithoutConnecting) {
  // A listener nobody accepts on: a connection attempt would leave it readable.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  for (std::string scheme : {"ftp", "HTTP", "file", "httpx"}) {
    Outcome o = run(scheme + "://" + hostPort + "/x");
    EXPECT_EQ(o.calls, 1);
    expectError(o.error, "HttpComm", 10000, "invalid protocol");
    EXPECT_EQ(o.text, "");
  }
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "somebody connected";
  close(fd);
}

TEST_F(HttpCommTest, UnsendableTargetsAndMethodsFailBeforeAnythingIsSent) {
  Server server([](const Request&, Connection& c) { c.send(response(200, "ok")); });
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct {
    HttpRequest request;
    const char* message;
  } cases[] = {
      {request(base + "/a\r\nX-Injected: 1"), "URL holds a blank or a control character"},
      {request(base + "/a b"), "URL holds a blank or a control character"},
      {request(base + "/\x7f"), "URL holds a blank or a control character"},
      {request(base + "/", "GET /x HTTP/1.1\r\n"), "method is empty or holds a blank or a control character"},
      {request(base + "/", ""), "method is empty or holds a blank or a control character"},
      {request("http://127.0.0.1:99999/"), "port is no number from 1 to 65535"},
      {request("http://127.0.0.1:0/"), "port is no number from 1 to 65535"},
      {request("http://127.0.0.1:80x/"), "port is no number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.url + " " + c.request.method);
    Outcome o = run(c.request);
    expectError(o.error, "HttpComm", 10001, c.message);
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpCommTest, RequestTextIsExactlyOurs) {
  Server server([](const Request&, Connection& c) { c.send(response(200, "ok")); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; // not the default port
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    const char* method;
    const char* body;
    const char* contentType;
    std::map<std::string, std::string> extra;
    std::string expected;
  } cases[] = {
      {base + "/p?q=1", "GET", nullptr, nullptr, {}, "GET /p?q=1 HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      {base + "/form",
       "POST",
       "a=1&b=2",
       nullptr,
       {},
       "POST /form HTTP/1.1\r\n" + host +
           "Content-Type: text/html; charset=UTF-8\r\n"
           "Content-Length: 7\r\n\r\na=1&b=2"},
      {base + "/x",
       "PUT",
       "{}",
       "application/json",
       {{"X-B", "2"}, {"X-A", "1"}},
       "PUT /x HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 2\r\n"
           "X-A: 1\r\nX-B: 2\r\n\r\n{}"},
      // an empty body is no body: no Content-Type either
      {base + "/d",
       "DELETE",
       "",
       "application/json",
       {{"Accept", "text/plain"}},
       "DELETE /d HTTP/1.1\r\n" + host + "Content-Length: 0\r\nAccept: text/plain\r\n\r\n"},
      {base, "GET", nullptr, nullptr, {}, "GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      {base + "?x=1", "GET", nullptr, nullptr, {}, "GET /?x=1 HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      // a fragment is the client's own
      {base + "/f?x=1#frag#more",
       "GET",
       nullptr,
       nullptr,
       {},
       "GET /f?x=1 HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
      // the target goes out as written; credentials in the URL are not used
      {"http://u:pw@127.0.0.1:" + std::to_string(server.port()) + "/a/../b%20c",
       "GET",
       nullptr,
       nullptr,
       {},
       "GET /a/../b%20c HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    http->settings.extraHeaders = c.extra;
    Outcome o = run(request(c.url, c.method, c.body, c.contentType));
    EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
    EXPECT_EQ(o.text, "ok");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), ++n);
    EXPECT_EQ(seen.back().raw(), c.expected);
    // What the head's builder says goes out is what libcurl sent.
    HttpRequest rq = request(c.url, c.method, c.body, c.contentType);
    if (rq.contentType.empty()) rq.contentType = http->standardContentType();
    Result<RequestTarget> target = parseTarget(rq);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(requestHeadText(rq.method, *target, requestHeadLines(rq, http->settings, *target, "")) + rq.body,
              c.expected);
  }
}

TEST_F(HttpCommTest, LargeBodyGoesOutWithoutExpect) {
  Server server([](const Request& r, Connection& c) { c.send(response(200, std::to_string(r.body.size()))); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; // not the default port
  std::string body(3 * 1024 * 1024, 'b');
  for (size_t i = 0; i < body.size(); i += 4096)
    body[i] = static_cast<char>('a' + (i / 4096) % 26);
  Outcome o = run(request(server.url("/up"), "POST", body.c_str(), "application/octet-stream"));
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
  EXPECT_EQ(o.text, std::to_string(body.size()));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].head, "POST /up HTTP/1.1\r\n" + host +
                              "Content-Type: application/octet-stream\r\n"
                              "Content-Length: 3145728\r\n\r\n");
  EXPECT_TRUE(seen[0].body == body);
}

TEST_F(HttpCommTest, StatusOutside200To203IsAWebErrorWithThePage) {
  Server server([](const Request& r, Connection& c) {
    int status = atoi(r.target.c_str() + 1);
    if (status == 204)
      c.send("HTTP/1.1 204 No Content\r\n\r\n");
    else if (status == 301)
      c.send(response(301, "moved", {{"Location", "/200"}}));
    else
      c.send(response(status, "page " + std::to_string(status)));
  });
  struct {
    int status;
    bool ok;
    const char* text;
  } cases[] = {
      {200, true, "page 200"}, {201, true, "page 201"},  {203, true, "page 203"},  {204, false, ""},
      {301, false, "moved"},   {404, false, "page 404"}, {500, false, "page 500"},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    Outcome o = run(server.url("/" + std::to_string(c.status)));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.response.status, c.status);
    EXPECT_EQ(o.text, c.text) << c.status;
    if (c.ok)
      EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
    else
      expectError(o.error, "WebError", c.status, "HTTP non-ok status");
    EXPECT_EQ(server.requestCount(), ++requests) << "a redirect is not followed";
  }
}

TEST_F(HttpCommTest, ReceivedHeadersKeepCaseAndTheLastValue) {
  Server server([](const Request&, Connection& c) {
    c.send(response(200, "h", {{"X-Mixed-Case", "v 1"}, {"X-Twice", "first"}, {"X-Twice", "second"}}));
  });
  HttpRequest kept(server.url("/h"));
  kept.keepHeaders = true;
  Outcome o = run(kept);
  ASSERT_TRUE(o.response.headers);
  const HttpHeaderMap& h = *o.response.headers;
  EXPECT_EQ(h.at("X-Mixed-Case"), "v 1");
  EXPECT_EQ(h.count("x-mixed-case"), 0u);
  EXPECT_EQ(h.at("X-Twice"), "second");
  EXPECT_EQ(h.at("Content-Length"), "1");

  o = run(server.url("/h"));
  EXPECT_FALSE(o.response.headers) << "not kept unless asked for";
}

TEST_F(HttpCommTest, ABodyOfTinyChunksGoesOutInFewWrites) {
  std::string body;
  for (int i = 0; i < 20000; ++i)
    body += chunk(std::string(1, static_cast<char>('a' + i % 26)));
  Server server([&body](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n");
  });
  // A packet socket keeps every write a message of its own: their sizes show how it was written.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  int size = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::vector<ssize_t> writes;
  std::thread reader([&] {
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = recv(fds[0], buffer.data(), buffer.size(), 0)) > 0)
      writes.push_back(n);
  });
  HttpRequest toSocket(server.url("/tiny"));
  toSocket.bodyFd = fds[1];
  Outcome o = run(toSocket);
  shutdown(fds[1], SHUT_WR);
  reader.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
  ssize_t total = 0;
  for (ssize_t n : writes)
    total += n;
  EXPECT_EQ(total, 20000);
  // Gathered as it came: a write per arrival, not per chunk.
  EXPECT_LE(writes.size(), 20u) << "20000 chunks";
}

TEST_F(HttpCommTest, PiecesSmallAndLargeReachTheDescriptorInOrder) {
  // Small pieces are gathered, pieces of a block or more go out as they come: mixed, every
  // byte still lands in its place.
  std::string body, chunks;
  int n = 0;
  for (size_t size : {3, 70000, 5, 65536, 1, 65535, 2, 200000, 7, 131072, 1}) {
    std::string piece(size, '\0');
    for (char& c : piece)
      c = static_cast<char>(n++ * 13 % 251);
    body += piece;
    chunks += chunk(piece);
  }
  Server server([&chunks](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n\r\n");
  });
  char path[] = "/tmp/qz7bodyXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  HttpRequest toFile(server.url("/mixed"));
  toFile.bodyFd = fd;
  Outcome o = run(toFile);
  close(fd);
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
  std::string written;
  ASSERT_TRUE(Error::isOK(readFile(path, written)));
  unlink(path);
  ASSERT_EQ(written.size(), body.size());
  EXPECT_TRUE(written == body) << "first difference at "
                               << std::mismatch(written.begin(), written.end(), body.begin()).first - written.begin();
}

TEST_F(HttpCommTest, ABodyTheDescriptorDoesNotTakeFailsTheRequest) {
  Server server([](const Request&, Connection& c) { c.send(response(200, std::string(300000, 'x'))); });
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]); // nobody reads: EPIPE
  HttpRequest toPipe(server.url("/lost"));
  toPipe.bodyFd = fds[1];
  Outcome o = run(toPipe);
  close(fds[1]);
  expectError(o.error, "HttpComm", 10002, "HTTP read error: cannot write the body: Broken pipe");
}

TEST_F(HttpCommTest, BodiesBeyondTheirBoundFail) {
  Server server([](const Request& r, Connection& c) {
    std::string body(5000, 'b');
    if (r.target == "/declared")
      c.send(response(200, body)); // Content-Length: 5000
    else
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body) + "0\r\n\r\n");
  });
  struct {
    const char* path;
    uint64_t max, maxUndeclared;
    const char* error; // null: passes
  } cases[] = {
      {"/chunked", 0, 4999, "HTTP read error: body longer than 4999 bytes"},
      {"/chunked", 0, 5000, nullptr},
      {"/declared", 0, 10, nullptr}, // a declared length is the bound then
      {"/declared", 4096, 0, "HTTP read error: body longer than 4096 bytes"},
      {"/chunked", 4096, 10000, "HTTP read error: body longer than 4096 bytes"},
      {"/declared", 5000, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.max) + " " + std::to_string(c.maxUndeclared));
    HttpRequest bounded(server.url(c.path));
    bounded.maxBodyBytes = c.max;
    bounded.maxUndeclaredBodyBytes = c.maxUndeclared;
    Outcome o = run(bounded);
    if (c.error) {
      expectError(o.error, "HttpComm", 10003, c.error);
      EXPECT_LT(o.text.size(), 5000u);
    } else {
      EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
      EXPECT_EQ(o.text.size(), 5000u);
    }
  }
}

TEST_F(HttpCommTest, BodyAndErrorPageGoToTheDescriptor) {
  std::string big(700 * 1000, 'x');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 % 251);
  Server server([&big](const Request& r, Connection& c) {
    if (r.target == "/big")
      c.send(response(200, big));
    else
      c.send(response(404, "not here"));
  });
  char path[] = "/tmp/qz7bodyXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  HttpRequest toFile(server.url("/big"));
  toFile.bodyFd = fd;
  Outcome o = run(toFile);
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
  EXPECT_EQ(o.text, "") << "written, not collected";
  toFile.url = server.url("/missing");
  o = run(toFile);
  expectError(o.error, "WebError", 404);
  EXPECT_EQ(o.text, "");
  close(fd);
  std::string written;
  ASSERT_TRUE(Error::isOK(readFile(path, written)));
  unlink(path);
  EXPECT_TRUE(written == big + "not here") << "size " << written.size();
}

TEST_F(HttpCommTest, TheErrorPageOfARangedRequestIsNotWritten) {
  // The descriptor holds a body's first part: an error page for its rest is kept nowhere.
  Server server([](const Request&, Connection& c) { c.send(response(500, std::string(5000, 'e'))); });
  char path[] = "/tmp/qz7bodyXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "first part", 10), 10);
  HttpRequest ranged(server.url("/rest"));
  ranged.bodyFd = fd;
  ranged.range.from = 10;
  Outcome o = run(ranged);
  expectError(o.error, "WebError", 500);
  EXPECT_FALSE(o.response.bodyCut);
  close(fd);
  std::string written;
  ASSERT_TRUE(Error::isOK(readFile(path, written)));
  unlink(path);
  EXPECT_EQ(written, "first part");
}

TEST_F(HttpCommTest, ChunkedBodyIsDecoded) {
  Server server([](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("Hello, ") + chunk("chunked ") +
           chunk("world") + "0\r\nX-Trailer: t\r\n\r\n");
  });
  HttpRequest kept(server.url("/c"));
  kept.keepHeaders = true;
  Outcome o = run(kept);
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
  EXPECT_EQ(o.text, "Hello, chunked world");
  ASSERT_TRUE(o.response.headers);
  EXPECT_EQ(o.response.headers->count("X-Trailer"), 0u) << "trailers are no response headers";
}

TEST_F(HttpCommTest, StreamingDeliversPiecesInOrderThenAnEmptyFinal) {
  std::atomic<size_t> seen{0};
  Server server([&seen](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (size_t i = 1; i <= 3; ++i) {
      c.send(chunk("piece " + std::to_string(i) + "\n"));
      // the next piece only once this one was delivered: each arrives on its own
      if (!c.waitFor([&seen, i] { return seen >= i; })) return;
    }
    c.send("0\r\n\r\n");
  });
  HttpRequest streamed(server.url("/s"));
  streamed.stream = true;
  Outcome o = run(streamed, [&seen](const std::string&) { ++seen; });
  EXPECT_EQ(o.pieces, (std::vector<std::string>{"piece 1\n", "piece 2\n", "piece 3\n"}));
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.text, "");
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
}

TEST_F(HttpCommTest, StreamingPiecesAreAtMostOneBlock) {
  std::string data(5000, 'd');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + i % 26);
  Server server([&data](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(data) + "0\r\n\r\n");
  });
  http->settings.readBlockSize = 1000;
  HttpRequest streamed(server.url("/s"));
  streamed.stream = true;
  Outcome o = run(streamed);
  std::string joined;
  for (const auto& p : o.pieces) {
    EXPECT_LE(p.size(), 1000u);
    EXPECT_FALSE(p.empty());
    joined += p;
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(o.text, "");
}

TEST_F(HttpCommTest, ReadTimeouts) {
  Server server([](const Request& r, Connection& c) {
    if (r.target == "/body") c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    c.waitForClose(); // then silence
  });
  http->settings.readTimeout = 200 * MilliSecond;
  Outcome o = run(server.url("/body"));
  expectError(o.error, "HttpComm", 10002, "HTTP read error: timeout");
  EXPECT_EQ(o.text, "0123456789");

  o = run(server.url("/head"));
  expectError(o.error, "HttpComm", 20000);
}

TEST_F(HttpCommTest, TruncatedBodyIsAReadError) {
  Server server([](const Request&, Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"); });
  Outcome o = run(server.url("/t"));
  expectError(o.error, "HttpComm", 10002);
  EXPECT_EQ(std::string(o.error->message()).rfind("HTTP read error: ", 0), 0u) << o.error->message();
  EXPECT_EQ(o.text, "short");
}

TEST_F(HttpCommTest, NoServerIsNoResponse) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd); // nobody listens there now
  Outcome o = run("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  expectError(o.error, "HttpComm", 20000);
  EXPECT_GT(strlen(o.error->message()), 0u);
  EXPECT_LE(strlen(o.error->message()), 99u);
  EXPECT_EQ(o.text, "");
}

TEST_F(HttpCommTest, SecondRequestWhileBusyIsRefusedAndChangesNothing) {
  std::atomic<bool> release{false};
  Server server([&release](const Request& r, Connection& c) {
    c.waitFor([&release] { return release.load(); });
    c.send(response(200, "answer to " + r.target));
  });
  Outcome o;
  ASSERT_FALSE(http->sendRequest(HttpRequest(server.url("/first")), [&](const HttpResponse& r, ErrorPtr error) {
    o.calls++;
    o.text = r.text;
    o.error = error;
    loop.terminate(0);
  }));
  int secondCalls = 0;
  expectError(http->sendRequest(request(server.url("/second"), "POST", "body"),
                                [&](const HttpResponse&, ErrorPtr) { secondCalls++; }),
              "Error_baseClass", 1, "request already in progress");
  expectError(http->sendRequest(HttpRequest(), [&](const HttpResponse&, ErrorPtr) { secondCalls++; }),
              "Error_baseClass", 1, "request already in progress");
  release = true;
  awaitLoop();
  EXPECT_EQ(o.calls, 1);
  EXPECT_EQ(o.text, "answer to /first");
  EXPECT_EQ(secondCalls, 0);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");

  // Without a URL there is nothing to connect to: an invalid protocol, as for any other scheme.
  o = run(HttpRequest());
  EXPECT_EQ(o.calls, 1);
  expectError(o.error, "HttpComm", 10000, "invalid protocol");
}

TEST_F(HttpCommTest, AbortCallsNoCallbackAndTheObjectIsIdleAgain) {
  Server server([](const Request& r, Connection& c) {
    if (r.target == "/stall")
      c.waitForClose();
    else
      c.send(response(200, "fine"));
  });
  int calls = 0;
  ASSERT_FALSE(http->sendRequest(HttpRequest(server.url("/stall")), [&](const HttpResponse&, ErrorPtr) { calls++; }));
  while (server.requestCount() == 0)
    usleep(1000); // the worker is inside its transfer now
  http->abortRequest();
  EXPECT_FALSE(http->inProgress());
  // A later request on the same object completes; a late call for the first one would show.
  Outcome o = run(server.url("/next"));
  EXPECT_EQ(o.text, "fine");
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpCommTest, AbortFromAStreamedPieceEndsTheRequestQuietly) {
  Server server([](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("one"));
    c.waitForClose();
  });
  int pieces = 0, finals = 0;
  HttpComm* client = http.get();
  HttpRequest streamed(server.url("/s"));
  streamed.stream = true;
  ASSERT_FALSE(http->sendRequest(streamed, [&](const HttpResponse&, ErrorPtr) {
    if (!client->inProgress()) {
      finals++;
      return;
    }
    pieces++;
    client->abortRequest(); // the worker waits for us right now
    loop.terminate(0);
  }));
  awaitLoop();
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(finals, 0);
  EXPECT_FALSE(http->inProgress());
}

TEST_F(HttpCommTest, DestroyingTheObjectAbortsItsRequest) {
  Server server([](const Request&, Connection& c) { c.waitForClose(); });
  int calls = 0;
  ASSERT_FALSE(http->sendRequest(HttpRequest(server.url("/x")), [&](const HttpResponse&, ErrorPtr) { calls++; }));
  while (server.requestCount() == 0)
    usleep(1000);
  http.reset();
  // the loop must have nothing left that refers to it
  loop.scheduleIn([this](MLTimer&, MLTime) { loop.terminate(0); }, 0);
  loop.run(true);
  EXPECT_EQ(calls, 0);
}

TEST_F(HttpCommTest, WorkerThatCannotStartReportsAnErrorLater) {
  ASSERT_TRUE(curlApi());
  Outcome o;
  failingPipes = 1; // the worker's signal pipe, as when no descriptor is left
  ErrorPtr busy = http->sendRequest(HttpRequest("http://127.0.0.1:1/"), [&](const HttpResponse& r, ErrorPtr error) {
    o.calls++;
    o.text = r.text;
    o.error = error;
    loop.terminate(0);
  });
  int callsAtReturn = o.calls;
  int unusedFailures = failingPipes.exchange(0);
  EXPECT_EQ(unusedFailures, 0) << "no signal pipe was made";
  EXPECT_FALSE(busy);
  EXPECT_EQ(callsAtReturn, 0) << "never before sendRequest has returned";
  awaitLoop();
  EXPECT_EQ(o.calls, 1);
  expectError(o.error, "HttpComm", 20000, "Cannot start the request thread");
  EXPECT_FALSE(http->inProgress());
}

// ---- authentication

namespace {

const char* const user = "qz7user";
const char* const password = "qz7secret";
const char* const basicCredentials = "Basic cXo3dXNlcjpxejdzZWNyZXQ=";
const char* const realm = "qz7 realm";

std::map<std::string, std::string> digestParams(const std::string& header) {
  std::map<std::string, std::string> p;
  static const std::regex pair(R"re(([A-Za-z]+)=("([^"]*)"|[^,\s]*))re");
  for (std::sregex_iterator i(header.begin(), header.end(), pair), end; i != end; ++i)
    p[(*i)[1]] = (*i)[3].matched ? (*i)[3].str() : (*i)[2].str();
  return p;
}

/// Digest with qop=auth and MD5 as a server checks it; every accepted request gets a nextnonce,
/// and a nonce is good until its successor has been handed out.
struct DigestServer {
  std::mutex lock;
  int issued = 0;
  std::string valid;
  std::vector<std::string> verdicts; // per request: "challenge", "ok nc=..." or the problem

  std::string newNonce() { return valid = "nonce" + std::to_string(++issued); }

  void handle(const Request& r, Connection& c) {
    std::lock_guard<std::mutex> g(lock);
    std::string auth = r.header("Authorization");
    if (auth.rfind("Digest ", 0) != 0) {
      verdicts.push_back("challenge");
      c.send(response(
          401, "who?",
          {{"WWW-Authenticate", "Digest realm=\"" + std::string(realm) + "\", qop=\"auth,auth-int\", nonce=\"" +
                                    newNonce() + "\", opaque=\"op42\", algorithm=MD5"}}));
      return;
    }
    auto p = digestParams(auth.substr(7));
    std::string ha1 = testweb::md5Hex(std::string(user) + ":" + realm + ":" + password);
    std::string ha2 = testweb::md5Hex(r.method + ":" + r.target);
    std::string expected = testweb::md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
    std::string problem;
    if (p["username"] != user || p["realm"] != realm)
      problem = "wrong user or realm";
    else if (p["nonce"] != valid)
      problem = "stale nonce " + p["nonce"];
    else if (p["uri"] != r.target)
      problem = "uri " + p["uri"];
    else if (p["qop"] != "auth" || p["algorithm"] != "MD5" || p["opaque"] != "op42")
      problem = "parameters";
    else if (p["response"] != expected)
      problem = "wrong response";
    if (!problem.empty()) {
      verdicts.push_back(problem);
      c.send(response(401, "no",
                      {{"WWW-Authenticate",
                        "Digest realm=\"" + std::string(realm) + "\", qop=\"auth\", nonce=\"" + newNonce() + "\""}}));
      return;
    }
    verdicts.push_back("ok nc=" + p["nc"] + " nonce=" + p["nonce"]);
    std::string next = newNonce();
    c.send(response(200, "welcome",
                    {{"Authentication-Info", "qop=auth, rspauth=\"x\", cnonce=\"" + p["cnonce"] + "\", nc=" + p["nc"] +
                                                 ", nextnonce=\"" + next + "\""}}));
  }
};

} // namespace

TEST_F(HttpCommTest, BasicChallengeAnsweredByMode) {
  Server server([](const Request& r, Connection& c) {
    if (r.header("Authorization") == basicCredentials)
      c.send(response(200, "welcome"));
    else
      c.send(response(401, "login page", {{"WWW-Authenticate", "Basic realm=\"qz7\""}}));
  });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; // not the default port
  // without credentials the 401 page is the answer
  Outcome o = run(server.url("/b"));
  expectError(o.error, "WebError", 401);
  EXPECT_EQ(o.text, "login page");
  EXPECT_EQ(server.requestCount(), 1u);

  http->settings.authUser = user;
  http->settings.authPassword = password;
  http->settings.basicAuthMode = 0;
  o = run(server.url("/b"));
  expectError(o.error, "HttpComm", 20000, "Server requests basic auth but we do not allow it");
  EXPECT_EQ(server.requestCount(), 2u);

  http->settings.basicAuthMode = 1;
  o = run(server.url("/b"));
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
  EXPECT_EQ(o.text, "welcome");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[2].hasHeader("Authorization"));
  EXPECT_EQ(seen[3].raw(), "GET /b HTTP/1.1\r\n" + host + "Authorization: " + std::string(basicCredentials) +
                               "\r\nContent-Length: 0\r\n\r\n");

  http->settings.basicAuthMode = 2;
  o = run(server.url("/b"));
  EXPECT_EQ(o.text, "welcome");
  seen = server.requests();
  ASSERT_EQ(seen.size(), 5u) << "credentials with the first request";
  EXPECT_EQ(seen[4].header("Authorization"), basicCredentials);

  // a 401 after credentials sent up front is final
  http->settings.authPassword = "wrong";
  o = run(server.url("/b"));
  expectError(o.error, "WebError", 401);
  EXPECT_EQ(server.requestCount(), 6u);
}

TEST_F(HttpCommTest, OtherChallengesLeaveThe401) {
  Server server([](const Request&, Connection& c) {
    c.send(response(401, "token please", {{"WWW-Authenticate", "Bearer realm=\"api\""}}));
  });
  http->settings.authUser = user;
  http->settings.authPassword = password;
  http->settings.basicAuthMode = 1;
  Outcome o = run(server.url("/t"));
  expectError(o.error, "WebError", 401);
  EXPECT_EQ(o.text, "token please");
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(HttpCommTest, DigestRoundTripKeepsStateAndTakesTheNextNonce) {
  DigestServer digest;
  Server server([&digest](const Request& r, Connection& c) { digest.handle(r, c); });
  http->settings.authUser = user;
  http->settings.authPassword = password;
  Outcome o = run(server.url("/d/one?x=1"));
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
  EXPECT_EQ(o.text, "welcome");
  // the next request answers at once, with the nonce handed out last and the next count
  o = run(request(server.url("/d/two"), "POST", "data"));
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
  EXPECT_EQ(digest.verdicts,
            (std::vector<std::string>{"challenge", "ok nc=00000001 nonce=nonce1", "ok nc=00000002 nonce=nonce2"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  std::string line = seen[1].header("Authorization");
  // the line's layout, the hash having been checked by the server
  std::regex layout("Digest username=\"qz7user\", realm=\"qz7 realm\", nonce=\"nonce1\", uri=\"/d/one\\?x=1\", "
                    "response=\"[0-9a-f]{32}\", algorithm=\"MD5\", cnonce=\"[0-9]+\", nc=00000001, qop=\"auth\", "
                    "opaque=\"op42\"");
  EXPECT_TRUE(std::regex_match(line, layout)) << line;
}

TEST_F(HttpCommTest, DigestFailures) {
  Server server([](const Request& r, Connection& c) {
    if (r.target == "/noqop")
      c.send(response(401, "x", {{"WWW-Authenticate", "Digest realm=\"r\", nonce=\"n\""}}));
    else
      c.send(response(401, "denied", {{"WWW-Authenticate", "digest realm=\"r\", nonce=\"n\", qop=\"auth\""}}));
  });
  http->settings.authUser = user;
  http->settings.authPassword = password;
  // a challenge we cannot answer fails the exchange
  Outcome o = run(server.url("/noqop"));
  expectError(o.error, "HttpComm", 20000);
  EXPECT_EQ(server.requestCount(), 1u);
  // answered once (scheme in any case), then the second 401 stands
  o = run(server.url("/denied"));
  expectError(o.error, "WebError", 401);
  EXPECT_EQ(o.text, "denied");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].header("Authorization").rfind("Digest username=\"qz7user\", realm=\"r\", nonce=\"n\"", 0), 0u);
}

namespace {

/// The gateway's web test server (sim/servers/webserver.py) on a free port: a second, independent
/// implementation of the server side of Basic and Digest.
class SimWebServer {
  pid_t pid_ = -1;
  std::string dir_;

public:
  int port = 0;

  SimWebServer() {
    char templ[] = "/tmp/qz7simweb.XXXXXX";
    if (!mkdtemp(templ)) return;
    dir_ = templ;
    std::string script = std::string(QZ7_SOURCE_DIR) + "/sim/servers/webserver.py";
    std::string ready = dir_ + "/ready.json", log = dir_ + "/log.jsonl";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/python3", "python3", script.c_str(), "--listen", "http=http:0", "--ready-file", ready.c_str(),
            "--log", log.c_str(), "--user", user, "--password", password, nullptr);
      _exit(127);
    }
    for (int i = 0; i < 3000 && port == 0; ++i) { // the server is up within a second or two
      JsonObjectPtr info = JsonObject::parseFile(ready).valueOr(nullptr);
      if (info && info->member("ports")) port = info->member("ports")->member("http")->asInt32();
      if (port == 0) usleep(10000);
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
    }
  }
  ~SimWebServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::string command = "rm -rf '" + dir_ + "'";
      if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  /// The verdicts of the server's auth checks, in request order.
  std::vector<std::string> verdicts() const {
    std::vector<std::string> v;
    std::string text;
    readFile(dir_ + "/log.jsonl", text).ignore(); // no log yet: no verdicts
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      JsonObjectPtr entry = JsonObject::parseText(text.substr(start, end - start)).valueOr(nullptr);
      JsonObjectPtr auth = entry ? entry->member("auth") : JsonObjectPtr();
      if (!auth) continue;
      v.push_back(auth->member("ok")->asBool() ? "ok" : auth->member("reason")->asString());
    }
    return v;
  }
};

} // namespace

TEST_F(HttpCommTest, AuthenticationAgainstTheGatewayWebServer) {
  SimWebServer server;
  ASSERT_NE(server.port, 0) << "sim/servers/webserver.py did not come up";
  http->settings.authUser = user;
  http->settings.authPassword = password;
  http->settings.basicAuthMode = 1;
  Outcome o = run(server.url("/basic"));
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error) << " " << o.text;
  o = run(server.url("/digest/a?b=1"));
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error) << " " << o.text;
  o = run(request(server.url("/digest/next"), "POST", "x=1"));
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error) << " " << o.text;
  o = run(server.url("/digest/again?opaque=1"));
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error) << " " << o.text;
  // Basic: refused, then accepted; Digest: challenged once, then every request answers at once
  // with the nonce the previous answer handed over.
  EXPECT_EQ(server.verdicts(),
            (std::vector<std::string>{"no basic credentials", "ok", "no digest credentials", "ok", "ok", "ok"}));
}

// ---- TLS

TEST_F(HttpCommTest, HttpsWithPortAndQuery) {
  const auto& pki = testweb::testPki();
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates in " << pki.dir;
  auto tls = tlsWith(pki.serverCert, pki.serverKey);
  Server server([](const Request&, Connection& c) { c.send(response(200, "secure")); }, &tls);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; // not the default port
  http->settings.serverCertificateCheck = pki.caFile;
  Outcome o = run(server.url("/p?q=1", "https"));
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
  EXPECT_EQ(o.text, "secure");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].raw(), "GET /p?q=1 HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
}

TEST_F(HttpCommTest, ServerCertificateConventions) {
  const auto& pki = testweb::testPki();
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates in " << pki.dir;
  struct {
    const char* what;
    std::string cert, key, host, check;
    const char* failure; // null: accepted; "" any HttpComm 20000; else its message prefix
  } cases[] = {
      {"self-signed, no check", pki.selfCert, pki.selfKey, "127.0.0.1", "", nullptr},
      {"self-signed, default store", pki.selfCert, pki.selfKey, "127.0.0.1", "*", "SSL connection error"},
      {"self-signed, CA file", pki.selfCert, pki.selfKey, "127.0.0.1", pki.caFile, "SSL connection error"},
      {"CA-issued, CA file", pki.serverCert, pki.serverKey, "127.0.0.1", pki.caFile, nullptr},
      {"CA-issued, CA directory", pki.serverCert, pki.serverKey, "127.0.0.1", "=" + pki.caDir, nullptr},
      {"CA-issued, by name", pki.serverCert, pki.serverKey, "localhost", pki.caFile, nullptr},
      {"CA-issued, default store", pki.serverCert, pki.serverKey, "127.0.0.1", "*", "SSL connection error"},
      {"other name, CA file", pki.wrongCert, pki.wrongKey, "127.0.0.1", pki.caFile, "SSL connection error"},
      {"other name by name, CA file", pki.wrongCert, pki.wrongKey, "localhost", pki.caFile, "SSL connection error"},
      {"other name, no check", pki.wrongCert, pki.wrongKey, "127.0.0.1", "", nullptr},
      {"missing CA file", pki.serverCert, pki.serverKey, "127.0.0.1", pki.dir + "/none.pem",
       "Error setting CA file for server certificate verification: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tls = tlsWith(c.cert, c.key);
    Server server([](const Request&, Connection& conn) { conn.send(response(200, "hello")); }, &tls);
    http->settings.serverCertificateCheck = c.check;
    Outcome o = run("https://" + c.host + ":" + std::to_string(server.port()) + "/");
    if (!c.failure) {
      EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
      EXPECT_EQ(o.text, "hello");
    } else {
      expectError(o.error, "HttpComm", 20000);
      if (o.error) {
        EXPECT_EQ(std::string(o.error->message()).rfind(c.failure, 0), 0u) << o.error->message();
      }
      EXPECT_EQ(server.requestCount(), 0u) << "nothing sent over an unverified connection";
    }
  }
}

TEST_F(HttpCommTest, ClientCertificateIsPresented) {
  const auto& pki = testweb::testPki();
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates in " << pki.dir;
  auto tls = tlsWith(pki.serverCert, pki.serverKey, pki.caFile);
  Server server([](const Request&, Connection& c) { c.send(response(200, "known client")); }, &tls);
  http->settings.serverCertificateCheck = pki.caFile;
  Outcome o = run(server.url("/", "https"));
  expectError(o.error, "HttpComm", 20000);
  http->settings.clientCertificatePath = pki.clientPem;
  o = run(server.url("/", "https"));
  EXPECT_TRUE(Error::isOK(o.error)) << Error::textOf(o.error);
  EXPECT_EQ(o.text, "known client");
}
