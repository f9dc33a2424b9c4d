// SPDX-License-Identifier: ISC
#include "httpcomm.hpp"

#include "clockcheck.hpp"
#include "cryptoapi.hpp"
#include "curlapi.hpp"
#include "httpauth.hpp"
#include "httprequesthead.hpp"
#include "httpresponsehead.hpp"
#include "logger.hpp"
#include "strings.hpp"
#include "truststore.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qz7 {

namespace {

// The wait limits when readTimeout is 0: connecting, the response head, each body read.
constexpr MLTime defaultWait = 30 * Second;
// How often a streaming worker looks whether the main thread has taken its piece.
constexpr MLTime streamPollInterval = 50 * MilliSecond;
// Receive buffer when not streaming: large reads keep a big download cheap; the pieces are not
// observable there.
constexpr long bulkBufferSize = 100 * 1024;
// A body for a descriptor is gathered up to this before it is written, and what has come by the
// time the transfer waits again goes out then: a chunked body of single bytes must not cost a
// system call per byte, nor must a slow one stay unwritten.
constexpr size_t bodyWriteBlock = 64 * 1024;
constexpr size_t maxErrorText = 99;
// A transfer (other than a stream's body) must move at least this much in every minute: a server
// that trickles a byte now and then within each wait limit would hold it for ever.
constexpr MLTime rateWindow = 60 * Second;
constexpr uint64_t minBytesPerWindow = 1024;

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

std::string sslErrorText() {
  const CryptoApi* crypto = cryptoApi();
  unsigned long code = crypto ? crypto->err_get_error() : 0;
  if (crypto) crypto->err_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  crypto->err_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

/// Writes all of it, waiting for a descriptor that is not ready (at most the wait limit each
/// time); 0, or the errno of the write that failed.
int writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n > 0) {
      data += n;
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(defaultWait / MilliSecond)) <= 0) return EAGAIN;
    } else {
      int err = n < 0 ? errno : EIO;
      if (err == EPIPE) {
        // SIGPIPE is blocked on the worker; take the pending one so it cannot hit anyone later.
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
      }
      return err;
    }
  }
  return 0;
}

} // namespace

// ---- one exchange: a connection, the request, the response

namespace {

enum class Stage { head, body };
// Where the body of the answer goes.
enum class BodySink { descriptor, text, stream, dropped };

} // namespace

/// How an exchange ended: the first cause that counts, in the order of precedence of the kinds
/// (a body beyond its bound is reported as such even where the write of its last block failed).
struct HttpComm::ExchangeEnd {
  enum Kind {
    tooLarge,    ///< the body went beyond its bound (`text`: what the bound is)
    tooSlow,     ///< less than the minimum rate in a window
    writeFailed, ///< the descriptor took no more (the exchange's writeErrno)
    refused,     ///< a failure of our own: `text`, `code`
    authRetry,   ///< the head asked for credentials we can give: `text` is the retry's line
    timedOut,    ///< a wait ran out
    finished,    ///< libcurl's result says how
  };
  Kind kind = finished;
  std::string text;
  long code = HttpCommError::noResponse;
  AuthKind retryAuth = AuthKind::none;

  void set(Kind k, std::string detail = std::string(), long errorCode = HttpCommError::noResponse) {
    if (k >= kind) return;
    kind = k;
    text = std::move(detail);
    code = errorCode;
  }
  void retryWith(std::string line, AuthKind auth) {
    set(authRetry, std::move(line));
    retryAuth = auth;
  }
};

struct HttpComm::Exchange {
  HttpComm& comm;
  ChildThreadWrapper& thread;
  const CurlApi* api;
  const HttpRequest& request;
  const HttpSettings& settings;
  const RequestTarget& target;
  std::string authLine; // without line end
  AuthKind sent = AuthKind::none;
  bool answersChallenge = false; // a 401 gets one more request with the credentials it asks for

  ExchangeEnd end;
  Stage stage = Stage::head;
  ResponseHead head;
  BodySink sink;
  BodyBound bound;
  std::string tlsSetupError;
  CURLcode result = CURLE_OK;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  MLTime lastActivity = 0;
  curl_off_t lastUploaded = 0;
  std::string bodyOut; // body bytes for the descriptor not written yet
  int writeErrno = 0;  // the descriptor took no more
  uint64_t bodyBytes = 0;
  uint64_t bodyBytesSeen = 0; // bodyBytes when the transfer loop last noted activity
  MLTime windowStart = 0;
  uint64_t windowBytes = 0; // moved either way since windowStart

  Exchange(HttpComm& c, ChildThreadWrapper& t, const CurlApi* a, const RequestTarget& to)
      : comm(c), thread(t), api(a), request(c.job_.request), settings(c.job_.settings), target(to),
        sink(request.bodyFd >= 0 ? BodySink::descriptor
             : request.stream    ? BodySink::stream
                                 : BodySink::text) {}

  /// The wait limit for connecting, the head and each pause in the body.
  MLTime waitLimit() const { return settings.readTimeout > 0 ? settings.readTimeout : defaultWait; }
  void refuse(std::string text) { end.set(ExchangeEnd::refused, std::move(text)); }

  /// Writes what is buffered for the body descriptor; false once a write failed.
  bool flushBody();
  void setWriteErrno(int err);
  /// The body's bound from the head; false when the head already ends the exchange.
  bool takeBound();

  // The steps of an exchange, in order.
  void setRequestOptions(CURL* h, CurlHeaderList& head);
  void setTrustOptions(CURL* h);
  void setCertificateCheck(CURL* h);
  void transfer(CURL* h);
  /// The wait until the next look at the transfer; false when a limit ran out (the end says which).
  bool nextWait(MLTime& pollWait);
  size_t toDescriptor(const char* data, size_t length);
  size_t toStream(const char* data, size_t length);

  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
  static CURLcode onSslContext(CURL* handle, void* sslContext, void* user);

  /// The transfer in progress, for abortRequest's wake-up.
  struct Registration {
    HttpComm& comm;
    Registration(HttpComm& c, CURLM* m) : comm(c) {
      std::lock_guard<std::mutex> guard(comm.multiLock_);
      comm.multi_ = m;
    }
    ~Registration() {
      std::lock_guard<std::mutex> guard(comm.multiLock_);
      comm.multi_ = nullptr;
    }
  };
};

void HttpComm::Exchange::setRequestOptions(CURL* h, CurlHeaderList& head) {
  setText(api, h, CURLOPT_URL, target.curlUrl().c_str());
  setText(api, h, CURLOPT_REQUEST_TARGET, target.path.c_str());
  setText(api, h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty()) {
    api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    setPointer(api, h, CURLOPT_POSTFIELDS, const_cast<char*>(request.body.data()));
  } else if (request.method == "HEAD") {
    setLong(api, h, CURLOPT_NOBODY, 1L); // else libcurl waits for the body the head announces
  }
  setPointer(api, h, CURLOPT_HTTPHEADER, head.get());
  setLong(api, h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
#if LIBCURL_VERSION_NUM >= 0x075500
  setText(api, h, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
  setLong(api, h, CURLOPT_FOLLOWLOCATION, 0L);
  setText(api, h, CURLOPT_PROXY, ""); // never a proxy from the environment
  setText(api, h, CURLOPT_NOPROXY, "*");
  setLong(api, h, CURLOPT_NETRC, CURL_NETRC_IGNORED);
  setLong(api, h, CURLOPT_NOSIGNAL, 1L);
  setLong(api, h, CURLOPT_FORBID_REUSE, 1L); // one request per connection
  setLong(api, h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  setLong(api, h, CURLOPT_BUFFERSIZE,
          request.stream ? std::max(1024L, std::min(static_cast<long>(settings.readBlockSize), 512L * 1024))
                         : bulkBufferSize);
  setLong(api, h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<MLTime>(waitLimit() / MilliSecond, 1)));
  setPointer(api, h, CURLOPT_ERRORBUFFER, errorBuffer);
  api->easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  setPointer(api, h, CURLOPT_HEADERDATA, this);
  api->easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  setPointer(api, h, CURLOPT_WRITEDATA, this);
  api->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
  setPointer(api, h, CURLOPT_XFERINFODATA, this);
  setLong(api, h, CURLOPT_NOPROGRESS, 0L);
}

void HttpComm::Exchange::setTrustOptions(CURL* h) {
  // Nothing older: TLS 1.0 and 1.1 are broken, whatever a local configuration would allow.
  setLong(api, h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (settings.serverCertificateCheck.empty()) {
    setLong(api, h, CURLOPT_SSL_VERIFYPEER, 0L);
    setLong(api, h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    setCertificateCheck(h);
  }
  const std::string& clientCertificate = settings.clientCertificatePath;
  if (!clientCertificate.empty()) {
    setText(api, h, CURLOPT_SSLCERT, clientCertificate.c_str());
    setText(api, h, CURLOPT_SSLCERTTYPE, "PEM");
    setText(api, h, CURLOPT_SSLKEY, clientCertificate.c_str());
    setText(api, h, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

void HttpComm::Exchange::setCertificateCheck(CURL* h) {
  const std::string& check = settings.serverCertificateCheck;
  setLong(api, h, CURLOPT_SSL_VERIFYPEER, 1L);
  setLong(api, h, CURLOPT_SSL_VERIFYHOST, 2L);
  bool ownStore = false;
  if (api->ssl_ctx_set_default_verify_paths) {
    // Our own trust-store set-up on libcurl's OpenSSL context, nothing of libcurl's defaults.
    ownStore = api->easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Exchange::onSslContext) == CURLE_OK;
    if (ownStore) {
      setPointer(api, h, CURLOPT_SSL_CTX_DATA, this);
      setText(api, h, CURLOPT_CAINFO, nullptr);
      setText(api, h, CURLOPT_CAPATH, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075700
      setLong(api, h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    }
  }
  if (!ownStore && check != "*") {
    bool directory = check[0] == '=';
    setText(api, h, CURLOPT_CAINFO, directory ? nullptr : check.c_str());
    setText(api, h, CURLOPT_CAPATH, directory ? check.c_str() + 1 : nullptr);
  }
}

// Runs the transfer until it ends, the worker is told to stop, or a wait runs out.
void HttpComm::Exchange::transfer(CURL* h) {
  CurlMulti multi(api);
  if (!multi.get()) {
    refuse("Cannot create a transfer");
    return;
  }
  CurlTransfer attached(api, multi.get(), h);
  Registration registration(comm, multi.get());
  lastActivity = windowStart = MainLoop::monotonicNow();
  while (!comm.abort_) {
    int running = 0;
    CURLMcode mc = api->multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      refuse(api->multi_strerror(mc));
      return;
    }
    if (!flushBody()) return; // what came is written before we wait for more
    if (bodyBytes != bodyBytesSeen) {
      bodyBytesSeen = bodyBytes;
      lastActivity = MainLoop::monotonicNow();
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = api->multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      return;
    }
    MLTime pollWait = Second;
    if (!nextWait(pollWait)) return;
    api->multi_poll(multi.get(), nullptr, 0, static_cast<int>((pollWait + MilliSecond - 1) / MilliSecond), nullptr);
  }
}

// Each wait for data is limited, except body reads of a stream, which wait as long as it takes.
bool HttpComm::Exchange::nextWait(MLTime& pollWait) {
  if (stage == Stage::body && request.stream) return true;
  MLTime now = MainLoop::monotonicNow();
  MLTime idle = now - lastActivity;
  if (idle >= waitLimit()) {
    end.set(ExchangeEnd::timedOut);
    return false;
  }
  pollWait = std::min(pollWait, waitLimit() - idle);
  if (now - windowStart >= rateWindow) {
    if (windowBytes < minBytesPerWindow) {
      end.set(ExchangeEnd::tooSlow);
      return false;
    }
    windowStart = now;
    windowBytes = 0;
  }
  return true;
}

size_t HttpComm::Exchange::onHeader(char* data, size_t size, size_t count, void* user) {
  Exchange& ex = *static_cast<Exchange*>(user);
  size_t length = size * count;
  ex.lastActivity = MainLoop::monotonicNow();
  ex.windowBytes += length;
  if (ex.stage == Stage::body) return length; // trailers of a chunked body
  if (!ex.head.take(std::string(data, length))) return length;
  ex.stage = Stage::body;
  return ex.comm.headComplete(ex) ? length : 0;
}

size_t HttpComm::Exchange::onBody(char* data, size_t size, size_t count, void* user) {
  Exchange& ex = *static_cast<Exchange*>(user);
  size_t length = size * count;
  // The transfer loop notes the activity once per round (bodyBytes moved): not a clock read
  // for each of a million one-byte chunks.
  ex.windowBytes += length;
  if (ex.comm.abort_) return 0;
  ex.bodyBytes += length;
  if (ex.bound.kind == BodyBound::bounded && ex.bodyBytes > ex.bound.bytes) {
    ex.end.set(ExchangeEnd::tooLarge, ex.bound.text); // not a byte of it is taken: it ends the transfer
    return 0;
  }
  switch (ex.sink) {
  case BodySink::dropped:
    return length;
  case BodySink::descriptor:
    return ex.toDescriptor(data, length);
  case BodySink::text:
    ex.comm.response_.text.append(data, length);
    return length;
  case BodySink::stream:
    return ex.toStream(data, length);
  }
  return 0;
}

size_t HttpComm::Exchange::toDescriptor(const char* data, size_t length) {
  // The gathered bytes never outgrow one block: what would pass it goes out first, and a piece
  // of a block or more then goes out as it came, without a copy.
  if (bodyOut.size() + length > bodyWriteBlock) {
    if (!flushBody()) return 0; // ends the transfer
    if (length >= bodyWriteBlock) {
      setWriteErrno(writeAll(request.bodyFd, data, length));
      return writeErrno == 0 ? length : 0;
    }
  }
  if (bodyOut.capacity() < bodyWriteBlock) bodyOut.reserve(bodyWriteBlock);
  bodyOut.append(data, length);
  return length;
}

size_t HttpComm::Exchange::toStream(const char* data, size_t length) {
  size_t block = settings.readBlockSize > 0 ? settings.readBlockSize : 2048;
  for (size_t offset = 0; offset < length; offset += block) {
    comm.response_.text.assign(data + offset, std::min(block, length - offset));
    comm.dataReady_ = true;
    thread.signalParent(workerUserSignal);
    while (comm.dataReady_ && !comm.abort_)
      MainLoop::sleepFor(streamPollInterval);
    if (comm.abort_) return 0;
  }
  // Waiting for the main thread is no silence of the server.
  lastActivity = MainLoop::monotonicNow();
  return length;
}

int HttpComm::Exchange::onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t ulNow) {
  Exchange& ex = *static_cast<Exchange*>(user);
  if (ex.comm.abort_) return 1;
  ex.comm.bodyBytesSoFar_.store(dlNow > 0 ? static_cast<uint64_t>(dlNow) : 0, std::memory_order_relaxed);
  ex.comm.bodyBytesDeclared_.store(dlTotal > 0 ? static_cast<uint64_t>(dlTotal) : 0, std::memory_order_relaxed);
  if (ulNow != ex.lastUploaded) {
    if (ulNow > ex.lastUploaded) ex.windowBytes += static_cast<uint64_t>(ulNow - ex.lastUploaded);
    ex.lastUploaded = ulNow;
    ex.lastActivity = MainLoop::monotonicNow();
  }
  return 0;
}

CURLcode HttpComm::Exchange::onSslContext(CURL*, void* sslContext, void* user) {
  Exchange& ex = *static_cast<Exchange*>(user);
  SSL_CTX* ctx = static_cast<SSL_CTX*>(sslContext);
  const std::string& check = ex.settings.serverCertificateCheck;
  cryptoApi()->err_clear_error(); // loaded: needsCrypto
  if (check == "*") {
    if (!Error::isOK(addDefaultTrustPaths(ex.api->ssl_ctx_get_cert_store(ctx)))) {
      ex.tlsSetupError = "Error using default certificate verify paths: " + sslErrorText();
      return CURLE_SSL_CACERT_BADFILE;
    }
  } else {
    bool directory = check[0] == '=';
    int ok = directory ? ex.api->ssl_ctx_load_verify_locations(ctx, nullptr, check.c_str() + 1)
                       : ex.api->ssl_ctx_load_verify_locations(ctx, check.c_str(), nullptr);
    if (ok != 1) {
      ex.tlsSetupError = "Error setting CA file for server certificate verification: " + sslErrorText();
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

bool HttpComm::Exchange::takeBound() {
  bound = bodyBound(head, request.maxBodyBytes, request.maxUndeclaredBodyBytes);
  if (bound.kind == BodyBound::disagrees) {
    refuse("Content-Length headers disagree");
    return false;
  }
  if (bound.kind == BodyBound::tooLarge) {
    end.set(ExchangeEnd::tooLarge, bound.text);
    return false;
  }
  return true;
}

void HttpComm::Exchange::setWriteErrno(int err) {
  writeErrno = err;
  if (err != 0) end.set(ExchangeEnd::writeFailed);
}

bool HttpComm::Exchange::flushBody() {
  if (writeErrno != 0) return false;
  if (bodyOut.empty()) return true;
  setWriteErrno(writeAll(request.bodyFd, bodyOut.data(), bodyOut.size()));
  if (writeErrno == 0) comm.bodyBytesWritten_.fetch_add(bodyOut.size(), std::memory_order_release);
  bodyOut.clear();
  return writeErrno == 0;
}

void HttpComm::runExchange(Exchange& ex) {
  CurlEasy easy(ex.api);
  if (!easy.get()) {
    ex.refuse("Cannot create a transfer");
    return;
  }
  CurlHeaderList head(ex.api);
  for (const std::string& line : requestHeadLines(ex.request, ex.settings, ex.target, ex.authLine))
    head.add(line);
  ex.setRequestOptions(easy.get(), head);
  if (ex.target.tls) ex.setTrustOptions(easy.get());
  ex.transfer(easy.get());
  ex.flushBody(); // whatever arrived, the end of an error page or of a cut body included
}

// ---- main thread

HttpComm::HttpComm(MainLoop& loop) : mainLoop(loop) {}

HttpComm::~HttpComm() {
  abortRequest();
}

bool HttpComm::sendRequest(HttpRequest request, HttpResultCallback callback) {
  if (inProgress_) return false;
  if (request.contentType.empty()) request.contentType = standardContentType();
  job_.request = std::move(request);
  job_.settings = settings;
  callback_ = std::move(callback);
  response_ = HttpResponse();
  if (job_.request.keepHeaders) response_.headers = std::make_shared<HttpHeaderMap>();
  pendingError_.reset();
  inProgress_ = true;
  abort_ = false;
  dataReady_ = false;
  bodyBytesSoFar_ = 0;
  bodyBytesDeclared_ = 0;
  bodyBytesWritten_ = 0;
  // libcrypto before libcurl, which brings it in anyway: opened after libcurl had loaded it,
  // glibc's loader dropped a block of libcurl's dependency list (valgrind: definitely lost).
  cryptoApi();
  curlApi(); // load and initialise on this thread, before any worker uses it
  worker_ =
      mainLoop.startWorker([this](ChildThreadWrapper& thread) { workerRoutine(thread); },
                           [this](ChildThreadWrapper& thread, uint8_t signal) { onWorkerSignal(thread, signal); });
  return true;
}

void HttpComm::abortRequest() {
  callback_ = nullptr;
  if (!inProgress_) return;
  {
    std::lock_guard<std::mutex> guard(multiLock_);
    abort_ = true;
    if (multi_) curlApi()->multi_wakeup(static_cast<CURLM*>(multi_)); // a transfer exists: loaded
  }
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
    dataReady_ = false;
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
  // caller must see `true` before its callback is called.
  pendingError_ = ErrorPtr(new HttpCommError(HttpCommError::noResponse, "Cannot start the request thread"));
  response_.text.clear();
  HttpCommPtr self(this);
  ChildThreadWrapperPtr failed(&thread);
  mainLoop.scheduleSoon([self, failed](MLTimer&, MLTime) {
    if (self->inProgress_ && self->worker_ == failed) self->onWorkerSignal(*failed, workerDone);
  });
}

// ---- worker thread

std::string HttpComm::basicLine() const {
  const HttpSettings& s = job_.settings;
  return basicAuthLine(s.authUser, s.authPassword);
}

Result<std::string> HttpComm::digestLine(const std::string& path) {
  const HttpSettings& s = job_.settings;
  std::string cnonce = stringFormat("%ld", static_cast<long>(time(nullptr)));
  return digest_.answer(s.authUser, s.authPassword, job_.request.method, path, cnonce);
}

// A 401 we may answer: true when the exchange stops for it (a retry with credentials, or a
// failure), false when the 401 stands (a scheme we do not speak).
bool HttpComm::answerChallenge(Exchange& ex) {
  const std::string* header = ex.head.first("WWW-Authenticate");
  std::string challenge = header ? trim(*header) : std::string();
  if (hasAuthScheme(challenge, "Basic")) {
    if (ex.settings.basicAuthMode <= 0)
      ex.refuse(basicRefused);
    else
      ex.end.retryWith(basicLine(), AuthKind::basic);
    return true;
  }
  if (!hasAuthScheme(challenge, "Digest")) return false;
  digest_ = DigestChallenge::fromParams(challenge.substr(6));
  Result<std::string> line = digestLine(ex.target.path);
  if (line)
    ex.end.retryWith(*line, AuthKind::digest);
  else
    ex.refuse(line.error()->message());
  return true;
}

bool HttpComm::headComplete(Exchange& ex) {
  int status = ex.head.status();
  response_.status = status;
  if (status == 401) LOG(LOG_DEBUG, "401 - http auth?");
  if (ex.answersChallenge && status == 401 && answerChallenge(ex)) return false;
  if (!ex.takeBound()) return false;
  const HttpRequest& rq = ex.request;
  bool ranged = rq.range.from >= 0 && rq.bodyFd >= 0;
  bool accepted = ranged ? status == 200 || status == 206 : status >= 200 && status <= 203;
  if (!accepted) pendingError_ = ErrorPtr(new WebError(static_cast<uint16_t>(status), "HTTP non-ok status"));
  // The descriptor holds the body's first part: an error page behind it would be neither.
  if (ranged && !accepted) ex.sink = BodySink::dropped;
  if (response_.headers) {
    for (const auto& h : ex.head.headers())
      (*response_.headers)[h.first] = h.second;
  }
  if (ranged && accepted && !takeRange(ex)) return false;
  if (ex.sent == AuthKind::digest) {
    if (const std::string* info = ex.head.first("Authentication-Info")) digest_.takeNextNonce(*info);
  }
  return true;
}

bool HttpComm::takeRange(Exchange& ex) {
  const HttpRequest& rq = ex.request;
  HttpHeaderMap headers;
  for (const auto& h : ex.head.headers())
    headers[h.first] = h.second;
  int status = ex.head.status();
  RangeVerdict verdict = rq.range.judge  ? rq.range.judge(status, headers)
                         : status == 206 ? RangeVerdict::refusal("nothing to continue")
                                         : RangeVerdict{RangeVerdict::restarts, std::string()};
  switch (verdict.kind) {
  case RangeVerdict::continues:
    return true;
  case RangeVerdict::restarts:
    if (ftruncate(rq.bodyFd, 0) == 0 && lseek(rq.bodyFd, 0, SEEK_SET) == 0) return true;
    ex.setWriteErrno(errno);
    return false;
  case RangeVerdict::refused:
    break;
  }
  // Short enough that what was expected survives the cut of an error text.
  ex.end.set(ExchangeEnd::refused, "Resume refused: " + verdict.why, HttpCommError::resumeRefused);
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
void HttpComm::settleOutcome(const Exchange& ex) {
  const ExchangeEnd& end = ex.end;
  switch (end.kind) {
  case ExchangeEnd::tooLarge:
    replacePendingError(
        new HttpCommError(HttpCommError::bodyTooLarge, "HTTP read error: body longer than " + end.text));
    return;
  case ExchangeEnd::tooSlow:
    failTooSlow(ex);
    return;
  case ExchangeEnd::writeFailed:
    // Not a word of it may go missing: the request has failed.
    replacePendingError(new HttpCommError(
        HttpCommError::readError, std::string("HTTP read error: cannot write the body: ") + strerror(ex.writeErrno)));
    return;
  case ExchangeEnd::refused:
    failWith(end.code, end.text);
    return;
  case ExchangeEnd::authRetry: // answered by the next exchange
    return;
  case ExchangeEnd::timedOut:
  case ExchangeEnd::finished:
    break;
  }
  if (ex.stage == Stage::head)
    failWithoutResponse(ex);
  else
    settleBody(ex);
}

void HttpComm::failTooSlow(const Exchange& ex) {
  std::string text = stringFormat("less than %llu bytes in %d s", static_cast<unsigned long long>(minBytesPerWindow),
                                  static_cast<int>(rateWindow / Second));
  if (ex.stage == Stage::body) {
    replacePendingError(new HttpCommError(HttpCommError::readError, "HTTP read error: " + text));
    response_.bodyCut = true;
  } else {
    failWith(HttpCommError::noResponse, "Transfer too slow: " + text);
  }
}

void HttpComm::failWithoutResponse(const Exchange& ex) {
  const CurlApi* api = ex.api;
  std::string text;
  if (ex.end.kind == ExchangeEnd::timedOut) {
    text = "Timeout waiting for the response";
  } else if (!ex.tlsSetupError.empty()) {
    text = ex.tlsSetupError;
  } else if (ex.result == CURLE_SSL_CONNECT_ERROR || ex.result == CURLE_PEER_FAILED_VERIFICATION) {
    LOG(LOG_DEBUG, "HttpComm: TLS: %s", ex.errorBuffer[0] ? ex.errorBuffer : api->easy_strerror(ex.result));
    text = "SSL connection error";
  } else {
    text = ex.errorBuffer[0] ? ex.errorBuffer : api->easy_strerror(ex.result);
  }
  // A certificate refused because the clock is wrong is said plainly, and whole.
  std::string clock = certificateClockText(ex.result);
  if (clock.empty()) {
    failWith(HttpCommError::noResponse, text);
  } else {
    LOG(LOG_ERR, "%s", clock.c_str());
    pendingError_ = ErrorPtr(new HttpCommError(HttpCommError::noResponse, clock));
  }
}

// The body broke off (a wait ran out, libcurl failed): another request may bring the rest.
void HttpComm::settleBody(const Exchange& ex) {
  if (ex.end.kind == ExchangeEnd::timedOut) {
    replacePendingError(new HttpCommError(HttpCommError::readError, "HTTP read error: timeout"));
  } else if (ex.result != CURLE_OK) {
    // libcurl's text names the system error where there is one ("Recv failure: ...").
    std::string reason = ex.errorBuffer[0] ? ex.errorBuffer : ex.api->easy_strerror(ex.result);
    replacePendingError(new HttpCommError(HttpCommError::readError, "HTTP read error: " + reason));
  } else {
    return;
  }
  response_.bodyCut = true;
}

// libcurl, and libcrypto where the trust store on libcurl's OpenSSL context or the credentials
// take it (already loaded with a libcurl on OpenSSL); nullptr with the error pending.
const CurlApi* HttpComm::loadLibraries(bool tls) {
  std::string loadError;
  const CurlApi* api = curlApi(&loadError);
  if (!api) {
    failWith(HttpCommError::noResponse, loadError);
    return nullptr;
  }
  bool needsCrypto = (tls && api->ssl_ctx_set_default_verify_paths) ||
                     (!job_.settings.authUser.empty() && !job_.settings.authPassword.empty());
  if (needsCrypto && !cryptoApi(&loadError)) {
    failWith(HttpCommError::noResponse, loadError);
    return nullptr;
  }
  return api;
}

// Credentials go with the first request when a digest nonce is known or Basic is wanted at
// once; otherwise a challenge of the server's gets one answer.
void HttpComm::presetCredentials(Exchange& first) {
  const HttpSettings& settings = job_.settings;
  if (settings.authUser.empty() || settings.authPassword.empty()) return;
  if (digest_.valid) {
    Result<std::string> line = digestLine(first.target.path);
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
}

void HttpComm::workerRoutine(ChildThreadWrapper& thread) {
  response_.text.clear(); // the pending error was cleared by sendRequest
  // A body descriptor whose reader went away must give EPIPE, not end the process.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  Result<RequestTarget> target = parseTarget(job_.request);
  if (!target) {
    pendingError_ = target.error();
    return;
  }
  const CurlApi* api = loadLibraries(target->tls);
  if (!api) return;
  Exchange first(*this, thread, api, *target);
  presetCredentials(first);
  runExchange(first);
  Exchange retry(*this, thread, api, *target);
  Exchange* last = &first;
  if (first.end.kind == ExchangeEnd::authRetry && !abort_) {
    retry.authLine = first.end.text;
    retry.sent = first.end.retryAuth;
    runExchange(retry);
    last = &retry;
  }
  if (abort_) return;
  settleOutcome(*last);
  if (job_.request.stream) response_.text.clear();
}

} // namespace qz7
