// SPDX-License-Identifier: ISC
#include "httpcomm.hpp"

#include "clockcheck.hpp"
#include "cryptoapi.hpp"
#include "curlapi.hpp"
#include "httpauth.hpp"
#include "httprequesthead.hpp"
#include "httpresponsehead.hpp"
#include "httptransfer.hpp"
#include "logger.hpp"
#include "strings.hpp"

#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace qz7 {

namespace {

constexpr size_t maxErrorText = 99;

const char* const basicRefused = "Server requests basic auth but we do not allow it";

std::string cutErrorText(const std::string& text) {
  return text.size() > maxErrorText ? text.substr(0, maxErrorText) : text;
}

/// A certificate refused while the clock lies before this program's build: the refusal says
/// nothing about the server then, and the administrator has to set the time.
std::string certificateClockText(CURLcode result) {
  if (result != CURLE_PEER_FAILED_VERIFICATION) return std::string();
  ErrorPtr wrongClock = checkClockAfterBuild(static_cast<int64_t>(time(nullptr)));
  return wrongClock ? wrongClock->message() : std::string();
}

} // namespace

// ---- main thread

HttpComm::HttpComm(MainLoop& loop) : mainLoop(loop), control_(new TransferControl) {}

HttpComm::~HttpComm() {
  abortRequest();
}

uint64_t HttpComm::bodyBytesSoFar() const {
  return control_->bodyBytesSoFar.load(std::memory_order_relaxed);
}

uint64_t HttpComm::bodyBytesDeclared() const {
  return control_->bodyBytesDeclared.load(std::memory_order_relaxed);
}

uint64_t HttpComm::bodyBytesWritten() const {
  return control_->bodyBytesWritten.load(std::memory_order_acquire);
}

ErrorPtr HttpComm::busyError() {
  return makeError(1, "request already in progress");
}

ErrorPtr HttpComm::sendRequest(HttpRequest request, HttpResultCallback callback) {
  if (inProgress_) return busyError();
  if (request.contentType.empty()) request.contentType = standardContentType();
  job_.request = std::move(request);
  job_.settings = settings;
  callback_ = std::move(callback);
  response_ = HttpResponse();
  if (job_.request.keepHeaders) response_.headers = std::make_shared<HttpHeaderMap>();
  pendingError_.reset();
  inProgress_ = true;
  control_->reset();
  // libcrypto before libcurl, which brings it in anyway: opened after libcurl had loaded it,
  // glibc's loader dropped a block of libcurl's dependency list (valgrind: definitely lost).
  cryptoApi();
  curlApi(); // load and initialise on this thread, before any worker uses it
  worker_ =
      mainLoop.startWorker([this](ChildThreadWrapper& thread) { workerRoutine(thread); },
                           [this](ChildThreadWrapper& thread, uint8_t signal) { onWorkerSignal(thread, signal); });
  return ErrorPtr();
}

void HttpComm::abortRequest() {
  callback_ = nullptr;
  if (!inProgress_) return;
  control_->abort();
  ChildThreadWrapperPtr worker = std::move(worker_);
  worker_.reset();
  // The worker notices the flag within one poll of its transfer and cleans up; we only join.
  if (worker) worker->cancel(false);
  retiredErrors_.clear();
  inProgress_ = false;
}

void HttpComm::onWorkerSignal(ChildThreadWrapper& thread, uint8_t signal) {
  switch (signal) {
  case workerDone: {
    inProgress_ = false;
    HttpResultCallback callback = std::move(callback_);
    callback_ = nullptr;
    HttpResponse response = std::move(response_);
    ErrorPtr error = pendingError_;
    releaseWorker();
    // Nothing of this object is touched after the callback: it may start the next request or
    // drop the last handle to us.
    if (callback) callback(response, error);
    break;
  }
  case workerUserSignal: {
    HttpCommPtr keepAlive(this);
    if (callback_) {
      HttpResultCallback callback = callback_;
      callback(response_, pendingError_);
    }
    control_->pieceReady = false;
    break;
  }
  case workerStartFailed:
    deliverStartFailure(thread);
    break;
  default:
    // workerCancelled: the worker has already closed its connection on its way out.
    break;
  }
}

void HttpComm::releaseWorker() {
  worker_.reset();
  retiredErrors_.clear();
}

void HttpComm::deliverStartFailure(ChildThreadWrapper& thread) {
  // Reported like any other failure, but from the loop: this runs inside sendRequest, and the
  // caller must see it started before its callback is called.
  pendingError_ = ErrorPtr(new HttpCommError(HttpCommError::noResponse, "Cannot start the request thread"));
  response_.text.clear();
  HttpCommPtr self(this);
  ChildThreadWrapperPtr failed(&thread);
  mainLoop.scheduleSoon([self, failed](MLTimer&, MLTime) {
    if (self->inProgress_ && self->worker_ == failed) self->onWorkerSignal(*failed, workerDone);
  });
}

// ---- worker thread: what the answer means

void HttpComm::workerRoutine(ChildThreadWrapper& thread) {
  response_.text.clear(); // the pending error was cleared by sendRequest
  HttpTransfer::prepareThread();
  Result<RequestTarget> target = parseTarget(job_.request);
  if (!target) {
    pendingError_ = target.error();
    return;
  }
  const HttpSettings& s = job_.settings;
  Result<const CurlApi*> api = HttpTransfer::loadLibraries(target->tls, !s.authUser.empty() && !s.authPassword.empty());
  if (!api) {
    failWith(HttpCommError::noResponse, api.error()->message());
    return;
  }
  Attempt first = firstAttempt(*target);
  HttpTransfer firstTransfer(*api, thread, *control_, job_.request, s, *target, response_.text);
  runAttempt(firstTransfer, first);
  HttpTransfer retry(*api, thread, *control_, job_.request, s, *target, response_.text);
  HttpTransfer* last = &firstTransfer;
  if (firstTransfer.end().kind == TransferEnd::authRetry && !control_->aborted()) {
    Attempt again{firstTransfer.end().text, first.retry};
    runAttempt(retry, again);
    last = &retry;
  }
  if (control_->aborted()) return;
  settleOutcome(*last);
  if (job_.request.stream) response_.text.clear();
}

void HttpComm::runAttempt(HttpTransfer& transfer, Attempt& attempt) {
  transfer.run(attempt.authLine, [this, &attempt](HttpTransfer& t) { return headComplete(t, attempt); });
}

std::string HttpComm::basicLine() const {
  const HttpSettings& s = job_.settings;
  return basicAuthLine(s.authUser, s.authPassword);
}

Result<std::string> HttpComm::digestLine(const std::string& path) {
  const HttpSettings& s = job_.settings;
  std::string cnonce = stringFormat("%ld", static_cast<long>(time(nullptr)));
  return digest_.answer(s.authUser, s.authPassword, job_.request.method, path, cnonce);
}

// Credentials go with the first request when a digest nonce is known or Basic is wanted at
// once; otherwise a challenge of the server's gets one answer.
HttpComm::Attempt HttpComm::firstAttempt(const RequestTarget& target) {
  const HttpSettings& settings = job_.settings;
  Attempt first;
  if (settings.authUser.empty() || settings.authPassword.empty()) return first;
  if (digest_.valid) {
    Result<std::string> line = digestLine(target.path);
    if (line) {
      first.authLine = *line;
      first.sent = AuthKind::digest;
    }
  }
  if (first.sent == AuthKind::none && settings.basicAuthMode >= 2) {
    first.authLine = basicLine();
    first.sent = AuthKind::basic;
  }
  first.answersChallenge = first.sent != AuthKind::basic;
  return first;
}

// A 401 we may answer: true when the exchange stops for it (a retry with credentials, or a
// failure), false when the 401 stands (a scheme we do not speak).
bool HttpComm::answerChallenge(HttpTransfer& transfer, Attempt& attempt) {
  const std::string* header = transfer.head().first("WWW-Authenticate");
  std::string challenge = header ? trim(*header) : std::string();
  Result<std::string> line = std::string();
  if (hasAuthScheme(challenge, "Basic")) {
    if (job_.settings.basicAuthMode <= 0) {
      transfer.refuse(basicRefused);
      return true;
    }
    line = basicLine();
    attempt.retry = AuthKind::basic;
  } else if (hasAuthScheme(challenge, "Digest")) {
    digest_ = DigestChallenge::fromParams(challenge.substr(6));
    line = digestLine(transfer.target().path);
    attempt.retry = AuthKind::digest;
  } else {
    return false;
  }
  if (line)
    transfer.end().set(TransferEnd::authRetry, *line);
  else
    transfer.refuse(line.error()->message());
  return true;
}

bool HttpComm::headComplete(HttpTransfer& transfer, Attempt& attempt) {
  const ResponseHead& head = transfer.head();
  int status = head.status();
  response_.status = status;
  if (status == 401) LOG(LOG_DEBUG, "401 - http auth?");
  if (attempt.answersChallenge && status == 401 && answerChallenge(transfer, attempt)) return false;
  if (!transfer.takeBound()) return false;
  const HttpRequest& rq = job_.request;
  bool ranged = rq.range.from >= 0 && rq.bodyFd >= 0;
  bool accepted = ranged ? status == 200 || status == 206 : status >= 200 && status <= 203;
  if (!accepted) pendingError_ = ErrorPtr(new WebError(static_cast<uint16_t>(status), "HTTP non-ok status"));
  // The descriptor holds the body's first part: an error page behind it would be neither.
  if (ranged && !accepted) transfer.dropBody();
  if (response_.headers) {
    for (const auto& h : head.headers())
      (*response_.headers)[h.first] = h.second;
  }
  if (ranged && accepted && !takeRange(transfer)) return false;
  if (attempt.sent == AuthKind::digest) {
    if (const std::string* info = head.first("Authentication-Info")) digest_.takeNextNonce(*info);
  }
  return true;
}

bool HttpComm::takeRange(HttpTransfer& transfer) {
  const HttpRange& range = job_.request.range;
  HttpHeaderMap headers;
  for (const auto& h : transfer.head().headers())
    headers[h.first] = h.second;
  int status = transfer.head().status();
  RangeVerdict verdict = range.judge     ? range.judge(status, headers)
                         : status == 206 ? RangeVerdict::refusal("nothing to continue")
                                         : RangeVerdict{RangeVerdict::restarts, std::string()};
  switch (verdict.kind) {
  case RangeVerdict::continues:
    return true;
  case RangeVerdict::restarts:
    return transfer.restartBody();
  case RangeVerdict::refused:
    break;
  }
  // Short enough that what was expected survives the cut of an error text.
  transfer.end().set(TransferEnd::refused, "Resume refused: " + verdict.why, HttpCommError::resumeRefused);
  return false;
}

void HttpComm::replacePendingError(Error* error) {
  if (pendingError_) retiredErrors_.push_back(std::move(pendingError_));
  pendingError_ = ErrorPtr(error);
}

void HttpComm::failWith(long code, const std::string& text) {
  pendingError_ = ErrorPtr(new HttpCommError(code, cutErrorText(text)));
}

// The error the last exchange ends the request with, where there is one.
void HttpComm::settleOutcome(const HttpTransfer& transfer) {
  const TransferEnd& end = transfer.end();
  switch (end.kind) {
  case TransferEnd::tooLarge:
    replacePendingError(
        new HttpCommError(HttpCommError::bodyTooLarge, "HTTP read error: body longer than " + end.text));
    return;
  case TransferEnd::tooSlow:
    failTooSlow(transfer);
    return;
  case TransferEnd::writeFailed:
    // Not a word of it may go missing: the request has failed.
    replacePendingError(
        new HttpCommError(HttpCommError::readError,
                          std::string("HTTP read error: cannot write the body: ") + strerror(transfer.writeErrno())));
    return;
  case TransferEnd::refused:
    failWith(end.code, end.text);
    return;
  case TransferEnd::authRetry: // answered by the next exchange
    return;
  case TransferEnd::timedOut:
  case TransferEnd::finished:
    break;
  }
  if (transfer.stage() == HttpTransfer::Stage::head)
    failWithoutResponse(transfer);
  else
    settleBody(transfer);
}

void HttpComm::failTooSlow(const HttpTransfer& transfer) {
  std::string text =
      stringFormat("less than %llu bytes in %d s", static_cast<unsigned long long>(TransferPace::minBytes),
                   static_cast<int>(TransferPace::window / Second));
  if (transfer.stage() == HttpTransfer::Stage::body) {
    replacePendingError(new HttpCommError(HttpCommError::readError, "HTTP read error: " + text));
    response_.bodyCut = true;
  } else {
    failWith(HttpCommError::noResponse, "Transfer too slow: " + text);
  }
}

void HttpComm::failWithoutResponse(const HttpTransfer& transfer) {
  CURLcode result = transfer.result();
  std::string text;
  if (transfer.end().kind == TransferEnd::timedOut) {
    text = "Timeout waiting for the response";
  } else if (!transfer.tlsSetupError().empty()) {
    text = transfer.tlsSetupError();
  } else if (result == CURLE_SSL_CONNECT_ERROR || result == CURLE_PEER_FAILED_VERIFICATION) {
    LOG(LOG_DEBUG, "HttpComm: TLS: %s", transfer.resultText().c_str());
    text = "SSL connection error";
  } else {
    text = transfer.resultText();
  }
  // A certificate refused because the clock is wrong is said plainly, and whole.
  std::string clock = certificateClockText(result);
  if (clock.empty()) {
    failWith(HttpCommError::noResponse, text);
  } else {
    LOG(LOG_ERR, "%s", clock.c_str());
    pendingError_ = ErrorPtr(new HttpCommError(HttpCommError::noResponse, clock));
  }
}

// The body broke off (a wait ran out, libcurl failed): another request may bring the rest.
void HttpComm::settleBody(const HttpTransfer& transfer) {
  if (transfer.end().kind == TransferEnd::timedOut) {
    replacePendingError(new HttpCommError(HttpCommError::readError, "HTTP read error: timeout"));
  } else if (transfer.result() != CURLE_OK) {
    // libcurl's text names the system error where there is one ("Recv failure: ...").
    replacePendingError(new HttpCommError(HttpCommError::readError, "HTTP read error: " + transfer.resultText()));
  } else {
    return;
  }
  response_.bodyCut = true;
}

} // namespace qz7
