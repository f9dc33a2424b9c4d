// SPDX-License-Identifier: ISC
// HTTP(S) requests on a worker thread, one at a time per object, results on the main loop.
// libcurl carries the bytes (resolution, TCP, TLS, framing); the request text, status rules,
// authentication, certificate conventions and error codes are ours.
#pragma once

#include "childthread.hpp"
#include "error.hpp"
#include "httpauth.hpp"
#include "mainloop.hpp"
#include "result.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qz7 {

class HttpTransfer;
struct RequestTarget;
class TransferControl;

class HttpCommError : public Error {
public:
  enum : long {
    invalidProtocol = 10000, ///< scheme neither http nor https; nothing was sent
    invalidRequest = 10001,  ///< a URL or method that cannot be sent as it is; nothing was sent
    readError = 10002,       ///< "HTTP read error: %s" while reading the body
    bodyTooLarge = 10003,    ///< the body went beyond its declared length or the request's limit
    resumeRefused = 10004,   ///< the 206 to a ranged request does not continue the body
    noResponse = 20000,      ///< connection, TLS, sending, head or authentication failure
  };
  using Error::Error;
  static constexpr const char* domainName = "HttpComm";
  const char* domain() const override { return domainName; }
};

using HttpHeaderMap = std::map<std::string, std::string>;
using HttpHeaderMapPtr = std::shared_ptr<HttpHeaderMap>;

/// What the head of the answer to a ranged request means for the body in the descriptor.
struct RangeVerdict {
  enum Kind {
    continues, ///< the body goes on at the descriptor's position
    restarts,  ///< the whole body follows: the descriptor is emptied first
    refused,   ///< the request fails (resumeRefused) before a byte of the body is taken
  };
  Kind kind;
  std::string why; ///< what does not fit, when refused

  static RangeVerdict refusal(std::string why) { return RangeVerdict{refused, std::move(why)}; }
};

/// The rest of a body, from a byte on ("Range: bytes=<from>-"). The client carries it and asks
/// `judge` what a 200 or 206 answer means; any other status fails as it would anyway, and its
/// page is not written behind the body's first part.
struct HttpRange {
  /// < 0: no range.
  int64_t from = -1;
  /// Sent as "If-Range" when not empty: the validator of the answer the first part came from.
  std::string ifRange;
  /// On the worker thread, with the status (200 or 206) and the headers of the final head.
  /// Without one a 200 restarts and a 206 is refused.
  std::function<RangeVerdict(int status, const HttpHeaderMap& headers)> judge;
};

/// One request: what to send, and where the response body goes.
struct HttpRequest {
  std::string url;
  std::string method = "GET";
  /// Empty: no body (and no Content-Type).
  std::string body;
  /// Empty: the client's standardContentType().
  std::string contentType;
  /// >= 0: the response body is written there instead of being collected.
  int bodyFd = -1;
  /// Keep the response headers (HttpResponse::headers).
  bool keepHeaders = false;
  /// The callback also gets every piece of the body as it arrives.
  bool stream = false;
  /// Most body bytes taken, whatever the head declares; 0: no limit.
  uint64_t maxBodyBytes = 0;
  /// Most body bytes taken when the head declares no length; 0: no limit. A body beyond its
  /// declared Content-Length fails in any case.
  uint64_t maxUndeclaredBodyBytes = 0;
  /// With bodyFd: the rest of a body whose first bytes the descriptor holds.
  HttpRange range;

  HttpRequest() = default;
  explicit HttpRequest(std::string url_, std::string method_ = "GET")
      : url(std::move(url_)), method(std::move(method_)) {}
};

/// What came back.
struct HttpResponse {
  /// Status of the final response head; 0 when none came.
  int status = 0;
  /// With keepHeaders: name as received, the last value wins. Empty otherwise.
  HttpHeaderMapPtr headers;
  /// The collected body; one piece of it in a streamed piece's call; empty at the end of a
  /// stream and when the body went to a descriptor.
  std::string text;
  /// The body broke off on the wire after the head (closed or reset early, a wait or the rate
  /// limit ran out): another request may bring the rest.
  bool bodyCut = false;
};

/// Called on the main loop, exactly once at the end (and before that for every piece of a stream,
/// while inProgress() is still true).
using HttpResultCallback = std::function<void(const HttpResponse& response, ErrorPtr error)>;

/// A client's settings, kept across its requests; a request runs with those it started with.
struct HttpSettings {
  /// One "name: value" line each, in map order.
  std::map<std::string, std::string> extraHeaders;
  /// Limit for each wait for response data; 0 = the default (30 s).
  MLTime readTimeout = 0;
  /// HTTP authentication is attempted only when both are set.
  std::string authUser;
  std::string authPassword;
  /// <= 0: Basic refused; 1: Basic when the server asks; >= 2: Basic sent with the first request.
  int basicAuthMode = 0;
  /// PEM file with certificate and key presented to the server; empty = none.
  std::string clientCertificatePath;
  /// "" no check, "*" default trust store, "=dir" CA directory, else a CA file.
  std::string serverCertificateCheck = "*";
  /// Size of one streamed piece.
  size_t readBlockSize = 2048;
};

QZ7_DECLARE_PTR(HttpComm);

class HttpComm : public QZ7Obj {
public:
  HttpSettings settings;

  explicit HttpComm(MainLoop& loop);
  ~HttpComm() override;

  /// Starts a request; while one is in progress, nothing happens and the refusal comes back
  /// ("request already in progress"). Null when started: the callback is called then, and only then.
  [[nodiscard]] ErrorPtr sendRequest(HttpRequest request, HttpResultCallback callback);
  /// Forgets the callback and stops a request in progress; the callback is not called.
  virtual void abortRequest();
  virtual const char* standardContentType() { return "text/html; charset=UTF-8"; }
  bool inProgress() const { return inProgress_; }
  /// Body bytes of the request in progress so far, and the length its response declares (0:
  /// none yet, or none at all). Any thread may read them, e.g. for a progress display.
  uint64_t bodyBytesSoFar() const;
  uint64_t bodyBytesDeclared() const;
  /// Body bytes of the request in progress that are in its body descriptor: those before this
  /// count may be read back from it while the transfer goes on.
  uint64_t bodyBytesWritten() const;

protected:
  // Between the threads: the main thread sets job_ and empties response_ and pendingError_
  // before it starts the worker, and changes none of them while the request is in progress.
  // The worker alone then writes response_, pendingError_, retiredErrors_ and digest_. The main
  // thread reads them once the worker has ended (workerDone comes through the worker's pipe
  // after its last write; abortRequest joins it), and for a streamed piece while
  // control_->pieceReady is set: the worker waits for it to be cleared before it writes again.
  // What both touch while the worker runs is control_'s: atomics, and a lock for the wake-up.
  MainLoop& mainLoop;
  bool inProgress_ = false;
  HttpResponse response_;
  ErrorPtr pendingError_;
  ChildThreadWrapperPtr worker_;

  /// What a request gets while another is in progress.
  static ErrorPtr busyError();
  /// Main-thread side of the worker's signals.
  virtual void onWorkerSignal(ChildThreadWrapper& thread, uint8_t signal);
  /// Main thread, once the worker has ended: drops its handle and what it left for us to drop.
  void releaseWorker();

private:
  /// The authorization line an exchange sends.
  enum class AuthKind { none, basic, digest };
  /// The request and the settings as they were when it started.
  struct Job {
    HttpRequest request;
    HttpSettings settings;
  };
  /// One exchange's credentials: what it sends, whether it may answer a 401, and what the retry
  /// would send when it asks for one.
  struct Attempt {
    std::string authLine; // without line end
    AuthKind sent = AuthKind::none;
    bool answersChallenge = false; // a 401 gets one more request with the credentials it asks for
    AuthKind retry = AuthKind::none;
  };

  Job job_;
  HttpResultCallback callback_;
  DigestChallenge digest_;
  std::unique_ptr<TransferControl> control_;
  // Errors the worker replaced after the main thread may have handed them out with a streamed
  // piece: counts are not atomic, so these handles are dropped on the main thread.
  std::vector<ErrorPtr> retiredErrors_;

  void deliverStartFailure(ChildThreadWrapper& thread);

  // The worker thread.
  void workerRoutine(ChildThreadWrapper& thread);
  /// The credentials of the first exchange.
  Attempt firstAttempt(const RequestTarget& target);
  void runAttempt(HttpTransfer& transfer, Attempt& attempt);
  /// The final head has come: false when it ends the exchange before its body.
  bool headComplete(HttpTransfer& transfer, Attempt& attempt);
  bool answerChallenge(HttpTransfer& transfer, Attempt& attempt);
  /// The judgement of a ranged request's 200 or 206, carried out; false when it ends the request.
  bool takeRange(HttpTransfer& transfer);
  std::string basicLine() const;
  Result<std::string> digestLine(const std::string& path);
  void replacePendingError(Error* error);
  void failWith(long code, const std::string& text);
  void settleOutcome(const HttpTransfer& transfer);
  void failTooSlow(const HttpTransfer& transfer);
  void failWithoutResponse(const HttpTransfer& transfer);
  void settleBody(const HttpTransfer& transfer);
};

} // namespace qz7
