// SPDX-License-Identifier: ISC
#include "childthread.hpp"
#include "files.hpp"
#include "httptransfer.hpp"
#include "tempdir.hpp"
#include "testwebserver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qz7;
using testfs::TempDir;
using testweb::chunk;
using testweb::Connection;
using testweb::Request;
using testweb::response;
using testweb::Server;

namespace {

// Table of what `check` answers for one moment of a transfer. `finished` stands for "no reason to
// stop" here, not for a transfer that is over.
TEST(TransferPaceTest, EachWaitIsLimitedAndEachWindowMustMoveEnough) {
  const MLTime limit = 30 * Second;
  const MLTime window = TransferPace::window;
  struct Case {
    const char* what;
    MLTime idle;       // since the last activity
    MLTime sinceStart; // since the window began
    uint64_t moved;    // in the window
    TransferEnd::Kind expected;
    MLTime pollWait; // left of a 1 s poll
  };
  // The rows sit on the edges. Idle for the limit less 300 ms, the transfer has 300 ms of waiting
  // left, so the poll of 1 s is cut to that; idle for exactly the limit is already a timeout. One
  // byte under `minBytes` fails a window, but only once the window is full: 1 tick earlier, even 0
  // bytes pass. If both rules are broken, the timeout is reported.
  const Case cases[] = {
      {"a fresh transfer polls for its second", 0, 0, 0, TransferEnd::finished, Second},
      {"the poll ends where the wait would", limit - 300 * MilliSecond, 0, 0, TransferEnd::finished, 300 * MilliSecond},
      {"a wait of the whole limit is too long", limit, 0, 0, TransferEnd::timedOut, Second},
      {"a window short of its bytes is too slow", 0, window, TransferPace::minBytes - 1, TransferEnd::tooSlow, Second},
      {"a window with its bytes goes on", 0, window, TransferPace::minBytes, TransferEnd::finished, Second},
      {"before its end a window is not judged", 0, window - 1, 0, TransferEnd::finished, Second},
      {"the wait is judged before the window", limit, window, 0, TransferEnd::timedOut, Second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Far from zero, so that taking an idle time of up to 30 s from it stays positive.
    const MLTime start = 1000 * Second;
    TransferPace pace(start);
    pace.moved(c.moved);
    MLTime now = start + c.sinceStart;
    pace.active(now - c.idle);
    MLTime pollWait = Second;
    EXPECT_EQ(pace.check(now, limit, pollWait), c.expected);
    // The poll time matters only if the transfer goes on, so the value in the other rows is not
    // compared.
    if (c.expected == TransferEnd::finished) {
      EXPECT_EQ(pollWait, c.pollWait);
    }
  }
}

TEST(TransferPaceTest, AWindowThatPassedStartsTheNextEmpty) {
  TransferPace pace(0);
  MLTime pollWait = Second;
  // Exactly `minBytes`, the least that lets the first window pass.
  pace.moved(TransferPace::minBytes);
  pace.active(TransferPace::window);
  ASSERT_EQ(pace.check(TransferPace::window, 30 * Second, pollWait), TransferEnd::finished);
  // The bytes of the first window count for nothing in the second.
  pace.moved(TransferPace::minBytes - 1);
  // Marks activity at the very moment of the check, so the idle rule cannot answer first and the
  // result comes from the window. Were the first bytes carried over, the sum would be twice
  // `minBytes` less 1 and the check would pass.
  pace.active(2 * TransferPace::window);
  EXPECT_EQ(pace.check(2 * TransferPace::window, 30 * Second, pollWait), TransferEnd::tooSlow);
}

// Causes have ranks, and a higher one replaces a lower one whatever the order of the calls. Here
// `refused` displaces `timedOut`, and `tooLarge` displaces what stood before it and outlasts the
// later `tooSlow`.
TEST(TransferEndTest, TheFirstCauseInPrecedenceStays) {
  TransferEnd end;
  end.set(TransferEnd::timedOut);
  end.set(TransferEnd::refused, "ours", HttpCommError::resumeRefused);
  end.set(TransferEnd::authRetry, "line"); // lower than a refusal: the refusal stands
  EXPECT_EQ(end.kind, TransferEnd::refused);
  EXPECT_EQ(end.text, "ours");
  EXPECT_EQ(end.code, HttpCommError::resumeRefused);
  // A body beyond its bound is said as such even where the write of its last block failed.
  end.set(TransferEnd::writeFailed);
  end.set(TransferEnd::tooLarge, "5 bytes");
  end.set(TransferEnd::tooSlow);
  EXPECT_EQ(end.kind, TransferEnd::tooLarge);
  EXPECT_EQ(end.text, "5 bytes");
  // Kind, text and code change together: `tooLarge` was set without a code, so `resumeRefused`
  // from the earlier refusal must not linger.
  EXPECT_EQ(end.code, HttpCommError::noResponse);
}

/// What a transfer left, copied on the worker; the main thread reads it after workerDone.
struct Seen {
  int headCalls = 0;
  // Starts as `head`, so a test that finds `body` knows that the handler has set it.
  HttpTransfer::Stage stageAtHead = HttpTransfer::Stage::head;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;      // when the handler was asked
  std::vector<std::pair<std::string, std::string>> headersAfter; // the transfer's head at its end
  TransferEnd end;
  CURLcode result = CURLE_OK;
  // Handed to the transfer as the place for a body without a descriptor; with `bodyFd` set it
  // stays empty.
  std::string text;
  uint64_t written = 0;

  // Matches the name in its exact case, unlike the lookup in the response head.
  static bool has(const std::vector<std::pair<std::string, std::string>>& in, const std::string& name) {
    for (const auto& h : in)
      if (h.first == name) return true;
    return false;
  }
};

// Runs a real transfer on a worker while the main loop waits on the test's thread. Tests set up a
// server, call `run` with a handler for the head, and check the `Seen` that comes back.
class HttpTransferTest : public ::testing::Test {
protected:
  MainLoop& loop = MainLoop::current();
  HttpSettings settings;
  TransferControl control;

  /// One exchange of `request` on a worker thread; `onHead` decides on the final head.
  Seen run(const HttpRequest& request, std::function<bool(HttpTransfer&)> onHead) {
    const CurlApi* api = curlApi(); // loaded on this thread, as the client does
    EXPECT_TRUE(api);
    Seen seen;
    // An expectation does not leave the function, and an assertion cannot be used in one that
    // returns a value, hence the explicit return with nothing seen.
    if (!api) return seen;
    Result<RequestTarget> target = parseTarget(request);
    EXPECT_TRUE(target);
    if (!target) return seen;
    // One control serves several exchanges in a test, so what the last one left must be cleared
    // before the worker starts.
    control.reset();
    auto routine = [&](ChildThreadWrapper& thread) {
      // Called on the worker itself, before the transfer is created there.
      HttpTransfer::prepareThread();
      HttpTransfer transfer(api, thread, control, request, settings, *target, seen.text);
      transfer.run(std::string(), [&](HttpTransfer& t) {
        // Counted, since a handler asked twice, or for an interim head too, would otherwise go
        // unnoticed.
        seen.headCalls++;
        seen.stageAtHead = t.stage();
        seen.status = t.head().status();
        seen.headers = t.head().headers();
        return onHead(t);
      });
      // Copied once more after the run, so that trailers added to the head would show as a
      // difference from `headers`.
      seen.headersAfter = transfer.head().headers();
      seen.end = transfer.end();
      seen.result = transfer.result();
      seen.written = control.bodyBytesWritten.load(std::memory_order_acquire);
    };
    TimerTicket guard; // against a hang only; nothing here measures time
    loop.scheduleIn(
        guard, [this](MLTimer&, MLTime) { loop.terminate(2); }, 60 * Second);
    // The end of the worker stops the loop with 0 and the guard stops it with 2, which is how the
    // check below tells a hang from a transfer that ended, whatever its result.
    ChildThreadWrapperPtr worker = loop.startWorker(routine, [this](ChildThreadWrapper&, uint8_t signal) {
      if (signal == workerDone) loop.terminate(0);
    });
    EXPECT_EQ(loop.run(true), 0) << "the transfer never ended";
    return seen;
  }
};

TEST_F(HttpTransferTest, TheHandlerSeesTheFinalHeadOnceAndNothingElse) {
  // One reply with all that could be mistaken for the final head: an interim head before it, and a
  // trailer behind the chunks.
  Server server([](const Request&, Connection& c) {
    c.send("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Trailer\r\nX-Final: 1\r\n\r\n" +
           chunk("abc") + chunk("def") + "0\r\nX-Trailer: t\r\n\r\n");
  });
  Seen seen = run(HttpRequest(server.url("/")), [](HttpTransfer&) { return true; });
  EXPECT_EQ(seen.headCalls, 1);
  EXPECT_EQ(seen.stageAtHead, HttpTransfer::Stage::body);
  EXPECT_EQ(seen.status, 200);
  EXPECT_TRUE(Seen::has(seen.headers, "X-Final"));
  EXPECT_FALSE(Seen::has(seen.headers, "X-Interim")) << "the interim head is forgotten";
  EXPECT_EQ(seen.headersAfter, seen.headers) << "trailers are no part of the head";
  EXPECT_EQ(seen.text, "abcdef");
  EXPECT_EQ(seen.end.kind, TransferEnd::finished);
  EXPECT_EQ(seen.result, CURLE_OK);
}

TEST_F(HttpTransferTest, AHeadThatEndsTheExchangeLetsNoByteOfTheBodyThrough) {
  // Well above the 16 KiB that libcurl hands over at once by default, so the body would come in
  // several blocks if it were let through. Declared before the server, whose handler holds a
  // reference to it.
  const std::string body(100 * 1024, 'x');
  Server server([&body](const Request&, Connection& c) { c.send(response(200, body)); });
  TempDir dir;
  int fd = open((dir / "body").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  HttpRequest toText(server.url("/t"));
  HttpRequest toFile(server.url("/f"));
  toFile.bodyFd = fd;
  for (const HttpRequest* request : {&toText, &toFile}) {
    SCOPED_TRACE(request->url);
    // `refuse` records the cause and its text, and the false returned ends the exchange. Both are
    // needed for the end to read `refused` and not as a plain failure.
    Seen seen = run(*request, [](HttpTransfer& t) {
      t.refuse("not this one");
      return false;
    });
    EXPECT_EQ(seen.headCalls, 1);
    EXPECT_EQ(seen.end.kind, TransferEnd::refused);
    EXPECT_EQ(seen.end.text, "not this one");
    EXPECT_EQ(seen.text, "");
    EXPECT_EQ(seen.written, 0u);
  }
  struct stat st;
  // Asks the file itself besides the transfer's own count. That this works after two runs also
  // shows that the descriptor is left open for the caller to close.
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  close(fd);
}

TEST_F(HttpTransferTest, TheHeadDecidesWhatBecomesOfTheFirstPartInTheDescriptor) {
  Server server([](const Request&, Connection& c) { c.send(response(200, "the whole body")); });
  struct Case {
    const char* what;
    std::function<bool(HttpTransfer&)> onHead;
    std::string file; // after the transfer
    // Bytes of this exchange only: the 14 of "the whole body", without the 11 that were in the
    // file before.
    uint64_t written;
  };
  const Case cases[] = {
      {"kept: the body goes on behind it", [](HttpTransfer&) { return true; }, "first part|the whole body", 14},
      {"restarted: the body alone", [](HttpTransfer& t) { return t.restartBody(); }, "the whole body", 14},
      {"dropped: it stays as it was",
       [](HttpTransfer& t) {
         // Returns true, so the exchange runs to a normal end although its body goes nowhere.
         t.dropBody();
         return true;
       },
       "first part|", 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir / "body";
    // O_TRUNC empties the file that the previous case left under the same path.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Leaves the offset at 11, so a body that is kept goes on from there, while a restart has to
    // remove these bytes.
    ASSERT_EQ(write(fd, "first part|", 11), 11);
    HttpRequest request(server.url("/"));
    request.bodyFd = fd;
    Seen seen = run(request, c.onHead);
    close(fd);
    EXPECT_EQ(seen.end.kind, TransferEnd::finished);
    EXPECT_EQ(seen.written, c.written);
    std::string file;
    // Read by path, because the descriptor is closed by now and its offset stood behind the data.
    ASSERT_TRUE(Error::isOK(readFile(path, file)));
    EXPECT_EQ(file, c.file);
  }
}

} // namespace
