// SPDX-License-Identifier: ISC
#include "files.hpp"
#include "jsonwebclient.hpp"
#include "testwebserver.hpp"

#include <gtest/gtest.h>

using namespace qz7;
using testweb::Connection;
using testweb::Request;
using testweb::response;
using testweb::Server;

namespace {

// A request refused because one is in progress.
bool isBusy(const ErrorPtr& refused) {
  // Code and exact text must both match, so another error with code 1 does not count; a null
  // pointer gives false.
  return refused && refused->code() == 1 && std::string(refused->message()) == "request already in progress";
}

// Each delivery overwrites json, error and status while calls adds up, so an Answer shared by
// several requests shows their total but only the last result.
struct Answer {
  int calls = 0;
  JsonObjectPtr json;
  ErrorPtr error;
  int status = 0;
};

HttpRequest raw(const std::string& url, const char* method, const char* body, const char* contentType = "") {
  HttpRequest r(url, method);
  r.body = body;
  r.contentType = contentType;
  return r;
}

// Client and fixture use the same MainLoop: a test starts a request, then awaitLoop() runs that
// loop until a callback ends it.
class JsonWebClientTest : public ::testing::Test {
protected:
  MainLoop& loop = MainLoop::current();
  JsonWebClientPtr client{new JsonWebClient(MainLoop::current())};

  // The callback keeps a reference to the Answer, which therefore has to outlive the request. Its
  // terminate(0) is the exit code awaitLoop() expects.
  JsonResultCallback recorder(Answer& a) {
    return [&a, this](JsonObjectPtr json, ErrorPtr error, const HttpResponse& response) {
      a.calls++;
      a.json = json;
      a.error = error;
      a.status = response.status;
      loop.terminate(0);
    };
  }
  // Returns once something terminates the loop: 0 comes from a callback, 2 from the timer after 60
  // seconds. The check is not fatal, so the test goes on after a timeout and its own expectations
  // run too.
  void awaitLoop() {
    TimerTicket guard; // against a hang only
    loop.scheduleIn(
        guard, [this](MLTimer&, MLTime) { loop.terminate(2); }, 60 * Second);
    EXPECT_EQ(loop.run(true), 0) << "the request never completed";
  }
  // Runs one bodiless request to its end. The loop has to run before the return because the
  // callback writes into this function's local Answer.
  Answer get(const std::string& url) {
    Answer a;
    EXPECT_TRUE(Error::isOK(client->sendJsonRequest(HttpRequest(url), JsonObjectPtr(), recorder(a))));
    awaitLoop();
    return a;
  }
};

} // namespace

TEST_F(JsonWebClientTest, AnswerAndErrorByStatusAndBody) {
  Server server([](const Request& r, Connection& c) {
    // The path scripts the reply: for "/500/html" atoi stops at the slash and gives 500, and the
    // text after the second slash, "html", selects the body.
    int status = atoi(r.target.c_str() + 1);
    std::string body = r.target.substr(r.target.find('/', 1) + 1);
    if (body == "html") body = "<html><body>Internal error</body></html>";
    if (body == "json") body = "{\"response\":null}";
    if (body == "empty") body = "";
    if (body == "number") body = "42";
    if (body == "text") body = "<oops>";
    if (body == "detail") body = "{\"error\":\"no such key\"}";
    c.send(response(status, body));
  });
  // A bad status takes precedence over a parse error, as "/500/html" shows, and a decodable body
  // is still delivered beside the error, as with "/404/detail". An empty body or a bare number
  // with status 200 gives neither JSON nor error.
  struct {
    const char* path;
    const char* answer; // jsonText, null: none
    const char* domain; // null: no error
    long code;
    // null: the text is not compared
    const char* message;
  } cases[] = {
      {"/200/json", "{ \"response\": null }", nullptr, 0, nullptr},
      {"/200/empty", nullptr, nullptr, 0, nullptr},
      {"/200/number", nullptr, nullptr, 0, nullptr},
      {"/200/text", nullptr, "JsonObject", json_tokener_error_parse_unexpected, nullptr},
      {"/500/html", nullptr, "WebError", 500, "JSON cannot be decoded, probably due to: HTTP non-ok status"},
      {"/404/detail", "{ \"error\": \"no such key\" }", "WebError", 404, "HTTP non-ok status"},
      {"/503/empty", nullptr, "WebError", 503, "HTTP non-ok status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = get(server.url(c.path));
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.status, atoi(c.path + 1)) << "the status arrives with the answer";
    if (c.answer) {
      // Fatal, since the next line dereferences the pointer.
      ASSERT_TRUE(a.json);
      EXPECT_STREQ(a.json->jsonText(JSON_C_TO_STRING_SPACED), c.answer);
    } else {
      EXPECT_FALSE(a.json) << JsonObject::textOf(a.json);
    }
    if (!c.domain) {
      EXPECT_TRUE(Error::isOK(a.error)) << Error::textOf(a.error);
    } else {
      ASSERT_TRUE(a.error);
      EXPECT_STREQ(a.error->domain(), c.domain) << a.error->descriptionText();
      EXPECT_EQ(a.error->code(), c.code) << a.error->descriptionText();
      if (c.message) {
        EXPECT_STREQ(a.error->message(), c.message);
      }
    }
  }
}

TEST_F(JsonWebClientTest, FailuresBelowHttpArePassedOn) {
  // No server is needed, as the scheme itself is refused. The error comes through the callback,
  // because get() expects the send call to return OK.
  Answer a = get("ftp://127.0.0.1/x");
  ASSERT_TRUE(a.error);
  EXPECT_TRUE(Error::matches(a.error, "HttpComm", 10000)) << a.error->descriptionText();
  EXPECT_STREQ(a.error->message(), "invalid protocol");
  EXPECT_FALSE(a.json);
}

TEST_F(JsonWebClientTest, RequestBodiesAndContentTypes) {
  Server server([](const Request&, Connection& c) { c.send(response(200, "{}")); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"; // not the default port
  JsonObjectPtr doc = JsonObject::makeObject();
  doc->setMember("cmd", JsonObject::makeString("check/now"));
  // Shared by all four requests, so calls has to reach 4. Each request is awaited before the next,
  // as the client refuses a second one while busy.
  Answer a;
  ASSERT_TRUE(Error::isOK(client->sendJsonRequest(HttpRequest(server.url("/j"), "POST"), doc, recorder(a))));
  awaitLoop();
  // A content type without a document: the expected request has no Content-Type header and a
  // length of 0.
  HttpRequest typed(server.url("/e"), "POST");
  typed.contentType = "text/x";
  ASSERT_TRUE(Error::isOK(client->sendJsonRequest(typed, JsonObjectPtr(), recorder(a))));
  awaitLoop();
  // With no content type given, a raw body is announced as form data; the request after this one
  // shows that an explicit type is kept.
  ASSERT_TRUE(Error::isOK(client->sendRawRequest(raw(server.url("/r"), "PUT", "a=1&b=2"), recorder(a))));
  awaitLoop();
  ASSERT_TRUE(Error::isOK(client->sendRawRequest(raw(server.url("/t"), "POST", "x", "text/plain"), recorder(a))));
  awaitLoop();
  EXPECT_EQ(a.calls, 4);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Comparing the whole request also catches added or reordered headers. The slash is sent
  // escaped, which makes the body 20 bytes long instead of 19.
  EXPECT_EQ(seen[0].raw(), "POST /j HTTP/1.1\r\n" + host +
                               "Content-Type: application/json; charset=UTF-8\r\n"
                               "Content-Length: 20\r\n\r\n{\"cmd\":\"check\\/now\"}");
  EXPECT_EQ(seen[1].raw(), "POST /e HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(seen[2].raw(), "PUT /r HTTP/1.1\r\n" + host +
                               "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
                               "Content-Length: 7\r\n\r\na=1&b=2");
  EXPECT_EQ(seen[3].header("Content-Type"), "text/plain");
}

TEST_F(JsonWebClientTest, TheCallbackMayStartTheNextRequest) {
  Server server([](const Request& r, Connection& c) { c.send(response(200, "{\"at\":\"" + r.target + "\"}")); });
  std::vector<std::string> order;
  std::string second = server.url("/second");
  // Only the inner callback terminates the loop, so the single awaitLoop() below spans both
  // requests. The client must already count as idle when it calls the outer callback, or the
  // nested send would be refused.
  ASSERT_TRUE(Error::isOK(client->sendJsonRequest(
      HttpRequest(server.url("/first")), JsonObjectPtr(), [&](JsonObjectPtr json, ErrorPtr, const HttpResponse&) {
        order.push_back(json ? json->memberCString("at") : "?");
        ErrorPtr again = client->sendJsonRequest(HttpRequest(second), JsonObjectPtr(),
                                                 [&](JsonObjectPtr json2, ErrorPtr, const HttpResponse&) {
                                                   order.push_back(json2 ? json2->memberCString("at") : "?");
                                                   loop.terminate(0);
                                                 });
        order.push_back(Error::isOK(again) ? "started" : "refused");
      })));
  awaitLoop();
  // "started" comes before "/second" because the nested send returns before its answer is
  // delivered.
  EXPECT_EQ(order, (std::vector<std::string>{"/first", "started", "/second"}));
  EXPECT_FALSE(client->inProgress());
}

TEST_F(JsonWebClientTest, BusyRequestKeepsTheFirstCallback) {
  // Atomic because the handler waits on it while the test's own thread goes on. Declared before
  // the server, so it is destroyed after it.
  std::atomic<bool> release{false};
  Server server([&release](const Request&, Connection& c) {
    // Holds back the first answer, which keeps the client busy until both refusals have been
    // checked.
    c.waitFor([&release] { return release.load(); });
    c.send(response(200, "{\"n\":1}"));
  });
  Answer first, second;
  ASSERT_TRUE(Error::isOK(client->sendJsonRequest(HttpRequest(server.url("/1")), JsonObjectPtr(), recorder(first))));
  EXPECT_TRUE(isBusy(client->sendJsonRequest(HttpRequest(server.url("/2")), JsonObjectPtr(), recorder(second))));
  EXPECT_TRUE(isBusy(client->sendRawRequest(raw(server.url("/3"), "POST", "x"), recorder(second))));
  release = true;
  awaitLoop();
  EXPECT_EQ(first.calls, 1);
  ASSERT_TRUE(first.json);
  EXPECT_EQ(first.json->member("n")->asInt32(), 1);
  EXPECT_EQ(second.calls, 0);
  // The refused requests never reached the server.
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(JsonWebClientTest, PlainRequestAfterAJsonOneBehavesAsHttpComm) {
  std::string blob(100000, 'z');
  Server server([&blob](const Request& r, Connection& c) {
    c.send(r.target == "/json" ? response(200, "{\"ok\":true}") : response(200, blob, {{"X-Content-CRC32", "1"}}));
  });
  // Runs first on the same client, so any JSON handling left over from it would show in the plain
  // request.
  Answer a = get(server.url("/json"));
  ASSERT_TRUE(a.json);
  // A writable array, because mkstemp puts the final name in place of the X characters.
  char path[] = "/tmp/qz7jwcXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int calls = 0;
  // A value the callback has to replace, so the later comparison with "" cannot pass by default.
  std::string text = "unset";
  ErrorPtr error;
  HttpHeaderMapPtr headers;
  HttpRequest toFile = raw(server.url("/blob"), "POST", "{}", "application/json");
  // The response body goes to this descriptor, and the text handed to the callback stays empty.
  toFile.bodyFd = fd;
  toFile.keepHeaders = true;
  // Stricter than Error::isOK(): the returned pointer itself has to be null.
  ASSERT_FALSE(client->sendRequest(toFile, [&](const HttpResponse& r, ErrorPtr e) {
    calls++;
    text = r.text;
    error = e;
    headers = r.headers;
    loop.terminate(0);
  }));
  awaitLoop();
  close(fd);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Error::isOK(error)) << Error::textOf(error);
  EXPECT_EQ(text, "");
  std::string written;
  ASSERT_TRUE(Error::isOK(readFile(path, written)));
  unlink(path);
  // Compared as a bool so that a mismatch does not print 100000 characters.
  EXPECT_TRUE(written == blob);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->at("X-Content-CRC32"), "1");
  EXPECT_EQ(server.requests()[1].header("Content-Type"), "application/json");
}

TEST_F(JsonWebClientTest, AbortCallsNeitherCallback) {
  Server server([](const Request& r, Connection& c) {
    if (r.target == "/stall")
      c.waitForClose();
    else
      c.send(response(200, "[1]"));
  });
  Answer aborted;
  ASSERT_TRUE(
      Error::isOK(client->sendJsonRequest(HttpRequest(server.url("/stall")), JsonObjectPtr(), recorder(aborted))));
  // Waits until the server has the request, so that the abort hits a running exchange. The loop
  // does not run here, only the server makes progress.
  while (server.requestCount() == 0)
    usleep(1000);
  client->abortRequest();
  EXPECT_FALSE(client->inProgress());
  // Shows that the client is usable again, and runs the loop once more, which gives a late
  // callback of the aborted request the chance to be counted.
  Answer next = get(server.url("/next"));
  ASSERT_TRUE(next.json);
  EXPECT_EQ(next.json->arraySize(), 1u);
  EXPECT_EQ(aborted.calls, 0);
}
