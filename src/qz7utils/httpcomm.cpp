#include "httpcomm.hpp"

#include "clockcheck.hpp"
#include "cryptoapi.hpp"
#include "curlapi.hpp"
#include "httpauth.hpp"
#include "logger.hpp"
#include "strings.hpp"
#include "truststore.hpp"
#include "url.hpp"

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
  return clockBeforeBuildText(static_cast<int64_t>(time(nullptr)));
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

struct HttpComm::Exchange {
  HttpComm& comm;
  ChildThreadWrapper& thread;
  const CurlApi* api;
  const HttpRequest& request;
  const HttpSettings& settings;
  bool tls = false;
  std::string curlUrl; // scheme, host and port only: the request target is set apart
  std::string host;
  std::string path;
  std::string authLine;    // without line end
  bool sentDigest = false; // authLine is a digest line
  bool allowAuthRetry = false;

  // outcome
  int status = 0;
  bool headDone = false;
  bool stoppedForAuth = false; // the head asked for credentials that we can give: retryLine
  std::string retryLine;
  bool retryIsDigest = false;
  std::string failText; // an exchange failure of our own
  std::string tlsSetupError;
  bool timedOut = false;
  CURLcode result = CURLE_OK;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  std::vector<std::pair<std::string, std::string>> headers; // of the current head, in order
  MLTime lastActivity = 0;
  curl_off_t lastUploaded = 0;
  std::string bodyOut; // body bytes for the descriptor not written yet
  int writeErrno = 0;  // the descriptor took no more
  uint64_t bodyBytes = 0;
  uint64_t bodyBytesSeen = 0; // bodyBytes when the transfer loop last noted activity
  bool bounded = false;
  uint64_t bodyLimit = 0;
  std::string limitText; // what the limit is, for the error
  bool tooLarge = false;
  bool tooSlow = false;
  MLTime windowStart = 0;
  uint64_t windowBytes = 0; // moved either way since windowStart

  Exchange(HttpComm& c, ChildThreadWrapper& t, const CurlApi* a)
      : comm(c), thread(t), api(a), request(c.job_.request), settings(c.job_.settings) {}

  const std::string* firstHeader(const char* name) const {
    for (const auto& h : headers)
      if (equalsIgnoreCase(h.first.c_str(), name)) return &h.second;
    return nullptr;
  }
  /// The wait limit for connecting, the head and each pause in the body.
  MLTime waitLimit() const { return settings.readTimeout > 0 ? settings.readTimeout : defaultWait; }

  /// Writes what is buffered for the body descriptor; false once a write failed.
  bool flushBody();
  /// The body's bound, from the head's Content-Length (every one of them the same) or the
  /// request's limits; false for a head whose lengths disagree or that declares more than
  /// maxBodyBytes (tooLarge).
  bool setBodyLimit();

  // The steps of an exchange, in order.
  void addHeadLines(CurlHeaderList& head) const;
  void setRequestOptions(CURL* h, CurlHeaderList& head);
  void setTrustOptions(CURL* h);
  void transfer(CURL* h);

  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
  static CURLcode onSslContext(CURL* handle, void* sslContext, void* user);
};

// The head exactly as we want it: libcurl writes the request line, then our lines in order, and
// adds nothing when told (the empty "Accept:" and friends remove what it would add).
void HttpComm::Exchange::addHeadLines(CurlHeaderList& head) const {
  head.add("Host: " + host);
  if (!authLine.empty()) head.add(authLine);
  if (!request.body.empty()) {
    head.add("Content-Type: " + request.contentType);
    head.add(stringFormat("Content-Length: %ld", static_cast<long>(request.body.size())));
  } else {
    head.add("Content-Length: 0");
  }
  if (request.rangeFrom >= 0 && request.bodyFd >= 0)
    head.add("Range: bytes=" + std::to_string(request.rangeFrom) + "-");
  for (const auto& header : settings.extraHeaders) {
    // libcurl drops "Name: " without a value; "Name;" is its way of sending an empty one.
    head.add(header.second.empty() ? header.first + ";" : header.first + ": " + header.second);
  }
  for (const char* implicit : {"Accept", "Expect", "User-Agent"}) {
    bool given = false;
    for (const auto& header : settings.extraHeaders)
      if (equalsIgnoreCase(header.first.c_str(), implicit)) given = true;
    if (!given) head.add(std::string(implicit) + ":");
  }
}

void HttpComm::Exchange::setRequestOptions(CURL* h, CurlHeaderList& head) {
  setText(api, h, CURLOPT_URL, curlUrl.c_str());
  setText(api, h, CURLOPT_REQUEST_TARGET, path.c_str());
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
  const std::string& check = settings.serverCertificateCheck;
  if (check.empty()) {
    setLong(api, h, CURLOPT_SSL_VERIFYPEER, 0L);
    setLong(api, h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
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
  const std::string& clientCertificate = settings.clientCertificatePath;
  if (!clientCertificate.empty()) {
    setText(api, h, CURLOPT_SSLCERT, clientCertificate.c_str());
    setText(api, h, CURLOPT_SSLCERTTYPE, "PEM");
    setText(api, h, CURLOPT_SSLKEY, clientCertificate.c_str());
    setText(api, h, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

// Runs the transfer until it ends, the worker is told to stop, or a wait runs out.
void HttpComm::Exchange::transfer(CURL* h) {
  CurlMulti multi(api);
  if (!multi.get()) {
    failText = "Cannot create a transfer";
    return;
  }
  CurlTransfer attached(api, multi.get(), h);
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
  } registration(comm, multi.get());

  const MLTime wait = waitLimit();
  lastActivity = windowStart = MainLoop::monotonicNow();
  while (!comm.abort_) {
    int running = 0;
    CURLMcode mc = api->multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      failText = api->multi_strerror(mc);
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
    // Each wait for data is limited, except body reads of a stream, which wait as long as it takes.
    MLTime pollWait = Second;
    if (!(headDone && request.stream)) {
      MLTime now = MainLoop::monotonicNow();
      MLTime idle = now - lastActivity;
      if (idle >= wait) {
        timedOut = true;
        return;
      }
      pollWait = std::min(pollWait, wait - idle);
      if (now - windowStart >= rateWindow) {
        if (windowBytes < minBytesPerWindow) {
          tooSlow = true;
          return;
        }
        windowStart = now;
        windowBytes = 0;
      }
    }
    api->multi_poll(multi.get(), nullptr, 0, static_cast<int>((pollWait + MilliSecond - 1) / MilliSecond), nullptr);
  }
}

size_t HttpComm::Exchange::onHeader(char* data, size_t size, size_t count, void* user) {
  Exchange& ex = *static_cast<Exchange*>(user);
  size_t length = size * count;
  ex.lastActivity = MainLoop::monotonicNow();
  ex.windowBytes += length;
  if (ex.headDone) return length; // trailers of a chunked body
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new head (after an interim 1xx one): its own status and headers only.
    size_t space = line.find(' ');
    ex.status = space == std::string::npos ? 0 : atoi(line.c_str() + space + 1);
    ex.headers.clear();
    return length;
  }
  if (line.empty()) {
    if (ex.status >= 100 && ex.status < 200) return length; // interim head, the real one follows
    ex.headDone = true;
    return ex.comm.headComplete(ex) ? length : 0;
  }
  std::string name, value;
  if (parseHeaderLine(line, name, value)) ex.headers.emplace_back(std::move(name), std::move(value));
  return length;
}

bool HttpComm::parseHeaderLine(const std::string& line, std::string& name, std::string& value) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  size_t v = colon + 1;
  while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
    ++v;
  size_t e = line.size();
  while (e > v && (line[e - 1] == ' ' || line[e - 1] == '\t'))
    --e;
  name = line.substr(0, colon);
  value = line.substr(v, e - v);
  return true;
}

size_t HttpComm::Exchange::onBody(char* data, size_t size, size_t count, void* user) {
  Exchange& ex = *static_cast<Exchange*>(user);
  HttpComm& comm = ex.comm;
  const HttpRequest& rq = ex.request;
  size_t length = size * count;
  // The transfer loop notes the activity once per round (bodyBytes moved): not a clock read
  // for each of a million one-byte chunks.
  ex.windowBytes += length;
  if (comm.abort_) return 0;
  ex.bodyBytes += length;
  if (ex.bounded && ex.bodyBytes > ex.bodyLimit) {
    ex.tooLarge = true; // not a byte of it is taken: it ends the transfer
    return 0;
  }
  if (rq.bodyFd >= 0) {
    // The gathered bytes never outgrow one block: what would pass it goes out first, and a
    // piece of a block or more then goes out as it came, without a copy.
    if (ex.bodyOut.size() + length > bodyWriteBlock) {
      if (!ex.flushBody()) return 0; // ends the transfer
      if (length >= bodyWriteBlock) {
        ex.writeErrno = writeAll(rq.bodyFd, data, length);
        return ex.writeErrno == 0 ? length : 0;
      }
    }
    if (ex.bodyOut.capacity() < bodyWriteBlock) ex.bodyOut.reserve(bodyWriteBlock);
    ex.bodyOut.append(data, length);
    return length;
  }
  if (!rq.stream) {
    comm.response_.text.append(data, length);
    return length;
  }
  size_t block = ex.settings.readBlockSize > 0 ? ex.settings.readBlockSize : 2048;
  for (size_t offset = 0; offset < length; offset += block) {
    comm.response_.text.assign(data + offset, std::min(block, length - offset));
    comm.dataReady_ = true;
    ex.thread.signalParent(workerUserSignal);
    while (comm.dataReady_ && !comm.abort_)
      MainLoop::sleepFor(streamPollInterval);
    if (comm.abort_) return 0;
  }
  // Waiting for the main thread is no silence of the server.
  ex.lastActivity = MainLoop::monotonicNow();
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
    if (!addDefaultTrustPaths(ex.api->ssl_ctx_get_cert_store(ctx))) {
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

bool HttpComm::Exchange::setBodyLimit() {
  const std::string* declared = nullptr;
  for (const auto& h : headers) {
    if (!equalsIgnoreCase(h.first.c_str(), "Content-Length")) continue;
    if (declared && *declared != h.second) {
      failText = "Content-Length headers disagree";
      return false;
    }
    declared = &h.second;
  }
  bounded = false;
  if (declared) {
    // A length libcurl frames the body by; with a chunked body it is only what the server said,
    // and nothing beyond it is taken either.
    errno = 0;
    char* end = nullptr;
    unsigned long long length = strtoull(declared->c_str(), &end, 10);
    if (errno == 0 && end != declared->c_str()) {
      bounded = true;
      bodyLimit = static_cast<uint64_t>(length);
      limitText = "its declared length of " + std::to_string(bodyLimit) + " bytes";
    }
    // The server's word lifts no bound of ours: a body declared longer is refused before any of it.
    if (bounded && request.maxBodyBytes != 0 && bodyLimit > request.maxBodyBytes) {
      limitText = std::to_string(request.maxBodyBytes) + " bytes";
      tooLarge = true;
      return false;
    }
  }
  if (!bounded && request.maxUndeclaredBodyBytes != 0) {
    bounded = true;
    bodyLimit = request.maxUndeclaredBodyBytes;
    limitText = std::to_string(bodyLimit) + " bytes";
  }
  if (request.maxBodyBytes != 0 && (!bounded || request.maxBodyBytes < bodyLimit)) {
    bounded = true;
    bodyLimit = request.maxBodyBytes;
    limitText = std::to_string(bodyLimit) + " bytes";
  }
  return true;
}

bool HttpComm::Exchange::flushBody() {
  if (writeErrno != 0) return false;
  if (bodyOut.empty()) return true;
  writeErrno = writeAll(request.bodyFd, bodyOut.data(), bodyOut.size());
  if (writeErrno == 0) comm.bodyBytesWritten_.fetch_add(bodyOut.size(), std::memory_order_release);
  bodyOut.clear();
  return writeErrno == 0;
}

void HttpComm::runExchange(Exchange& ex) {
  CurlEasy easy(ex.api);
  if (!easy.get()) {
    ex.failText = "Cannot create a transfer";
    return;
  }
  CurlHeaderList head(ex.api);
  ex.addHeadLines(head);
  ex.setRequestOptions(easy.get(), head);
  if (ex.tls) ex.setTrustOptions(easy.get());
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

bool HttpComm::makeDigestLine(const std::string& path, std::string& line) {
  const HttpSettings& s = job_.settings;
  std::string cnonce = stringFormat("%ld", static_cast<long>(time(nullptr)));
  return digest_.answer(s.authUser, s.authPassword, job_.request.method, path, cnonce, line);
}

bool HttpComm::headComplete(Exchange& ex) {
  response_.status = ex.status;
  if (ex.status == 401) LOG(LOG_DEBUG, "401 - http auth?");
  if (ex.allowAuthRetry && ex.status == 401) {
    const std::string* header = ex.firstHeader("WWW-Authenticate");
    std::string challenge = header ? trim(*header) : std::string();
    if (hasAuthScheme(challenge, "Basic")) {
      if (ex.settings.basicAuthMode <= 0) {
        ex.failText = basicRefused;
        return false;
      }
      ex.retryLine = basicLine();
      ex.stoppedForAuth = true;
      return false;
    }
    if (hasAuthScheme(challenge, "Digest")) {
      digest_ = DigestChallenge::fromParams(challenge.substr(6));
      if (!makeDigestLine(ex.path, ex.retryLine)) {
        ex.failText = "Cannot answer the digest challenge (realm, nonce or qop=auth missing)";
        return false;
      }
      ex.retryIsDigest = true;
      ex.stoppedForAuth = true;
      return false;
    }
    // any other scheme: the 401 stands
  }
  if (!ex.setBodyLimit()) return false;
  const HttpRequest& rq = ex.request;
  bool ranged = rq.rangeFrom >= 0 && rq.bodyFd >= 0;
  bool accepted = ranged ? ex.status == 200 || ex.status == 206 : ex.status >= 200 && ex.status <= 203;
  if (!accepted) pendingError_ = ErrorPtr(new WebError(static_cast<uint16_t>(ex.status), "HTTP non-ok status"));
  if (response_.headers) {
    for (const auto& h : ex.headers)
      (*response_.headers)[h.first] = h.second;
  }
  if (ranged && ex.status == 206) {
    HttpHeaderMap headers;
    for (const auto& h : ex.headers)
      headers[h.first] = h.second;
    std::string why = rq.continuesBody ? rq.continuesBody(headers) : "nothing to continue";
    if (!why.empty()) {
      ex.failText = "Partial answer does not continue the body: " + why;
      return false;
    }
  } else if (ranged && ex.status == 200) {
    // The server ignores ranges: the whole body follows, from the descriptor's start.
    if (ftruncate(rq.bodyFd, 0) != 0 || lseek(rq.bodyFd, 0, SEEK_SET) != 0) {
      ex.writeErrno = errno;
      return false;
    }
  }
  if (ex.sentDigest) {
    if (const std::string* info = ex.firstHeader("Authentication-Info")) digest_.takeNextNonce(*info);
  }
  return true;
}

void HttpComm::replacePendingError(Error* error) {
  if (pendingError_) retiredErrors_.push_back(std::move(pendingError_));
  pendingError_ = ErrorPtr(error);
}

void HttpComm::failWith(long code, const std::string& text) {
  pendingError_ = ErrorPtr(new HttpCommError(code, cutErrorText(text)));
}

// A blank or a control character would split the request line or a header line on the wire.
static bool isSendable(const std::string& text) {
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7F) return false;
  return true;
}

// A header value may hold blanks, but no control character, which would end its line on the wire.
static bool isHeaderValue(const std::string& text) {
  for (unsigned char c : text)
    if (c < ' ' || c == 0x7F) return false;
  return true;
}

// The Host header: the port only when it is not the scheme's, and no zone id of an IPv6 address
// (it names an interface of ours, nothing of the server's).
static std::string hostHeader(const std::string& host, uint16_t port, bool tls) {
  std::string name = host;
  size_t zone = name[0] == '[' ? name.find('%') : std::string::npos;
  if (zone != std::string::npos) name.erase(zone, name.find(']', zone) - zone);
  if (port != (tls ? 443 : 80)) stringFormatAppend(name, ":%u", static_cast<unsigned>(port));
  return name;
}

// Scheme, host, port and target of the URL; an error when it cannot be requested.
static ErrorPtr splitTarget(const HttpRequest& request, bool& tls, std::string& host, uint16_t& port, std::string& path,
                            std::string& scheme) {
  // The fragment is the client's own: never sent.
  std::string url = request.url.substr(0, request.url.find('#'));
  std::string hostPart;
  splitUrl(url.c_str(), &scheme, &hostPart, &path, nullptr, nullptr);
  if (scheme == "http") {
    tls = false;
    port = 80;
  } else if (scheme == "https") {
    tls = true;
    port = 443;
  } else {
    return ErrorPtr(new HttpCommError(HttpCommError::invalidProtocol, "invalid protocol"));
  }
  if (!isSendable(request.url))
    return ErrorPtr(new HttpCommError(HttpCommError::invalidRequest, "URL holds a blank or a control character"));
  if (request.method.empty() || !isSendable(request.method))
    return ErrorPtr(
        new HttpCommError(HttpCommError::invalidRequest, "method is empty or holds a blank or a control character"));
  if (!isHeaderValue(request.contentType))
    return ErrorPtr(new HttpCommError(HttpCommError::invalidRequest, "content type holds a control character"));
  // Which '@' ends the user info is anyone's guess: the host one client takes is not another's.
  if (hostPart.find('@') != std::string::npos)
    return ErrorPtr(new HttpCommError(HttpCommError::invalidRequest, "URL holds more than one '@' before its path"));
  if (!splitHostPort(hostPart.c_str(), &host, &port))
    return ErrorPtr(new HttpCommError(HttpCommError::invalidRequest, "port is no number from 1 to 65535"));
  if (path.empty()) path = "/";
  return ErrorPtr();
}

// The error the last exchange ends the request with, where there is one.
void HttpComm::settleOutcome(const Exchange& ex) {
  const CurlApi* api = ex.api;
  if (ex.tooLarge) {
    replacePendingError(
        new HttpCommError(HttpCommError::bodyTooLarge, "HTTP read error: body longer than " + ex.limitText));
  } else if (ex.tooSlow) {
    std::string text = stringFormat("less than %llu bytes in %d s", static_cast<unsigned long long>(minBytesPerWindow),
                                    static_cast<int>(rateWindow / Second));
    if (ex.headDone) {
      replacePendingError(new HttpCommError(HttpCommError::readError, "HTTP read error: " + text));
      response_.bodyCut = true;
    } else
      failWith(HttpCommError::noResponse, "Transfer too slow: " + text);
  } else if (ex.writeErrno != 0) {
    // Not a word of it may go missing: the request has failed.
    replacePendingError(new HttpCommError(
        HttpCommError::readError, std::string("HTTP read error: cannot write the body: ") + strerror(ex.writeErrno)));
  } else if (!ex.failText.empty()) {
    failWith(HttpCommError::noResponse, ex.failText);
  } else if (!ex.headDone) {
    std::string text;
    if (ex.timedOut) {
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
  } else if (ex.timedOut) {
    replacePendingError(new HttpCommError(HttpCommError::readError, "HTTP read error: timeout"));
    response_.bodyCut = true;
  } else if (ex.result != CURLE_OK) {
    // libcurl's text names the system error where there is one ("Recv failure: ...").
    std::string reason = ex.errorBuffer[0] ? ex.errorBuffer : api->easy_strerror(ex.result);
    replacePendingError(new HttpCommError(HttpCommError::readError, "HTTP read error: " + reason));
    response_.bodyCut = true;
  }
}

void HttpComm::workerRoutine(ChildThreadWrapper& thread) {
  response_.text.clear(); // the pending error was cleared by sendRequest
  // A body descriptor whose reader went away must give EPIPE, not end the process.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

  // Set by splitTarget; initialised for the optimiser, which cannot see that through the error path.
  bool tls = false;
  std::string scheme, host, path;
  uint16_t port = 0;
  ErrorPtr unsendable = splitTarget(job_.request, tls, host, port, path, scheme);
  if (unsendable) {
    pendingError_ = unsendable;
    return;
  }
  std::string loadError;
  const CurlApi* api = curlApi(&loadError);
  if (!api) {
    failWith(HttpCommError::noResponse, loadError);
    return;
  }
  // The trust store on libcurl's OpenSSL context and the credentials take libcrypto (already
  // loaded with a libcurl on OpenSSL).
  bool needsCrypto = (tls && api->ssl_ctx_set_default_verify_paths) ||
                     (!job_.settings.authUser.empty() && !job_.settings.authPassword.empty());
  if (needsCrypto && !cryptoApi(&loadError)) {
    failWith(HttpCommError::noResponse, loadError);
    return;
  }
  auto prepare = [&](Exchange& ex) {
    ex.tls = tls;
    ex.host = hostHeader(host, port, tls);
    ex.path = path;
    ex.curlUrl = stringFormat("%s://%s:%u/", scheme.c_str(), host.c_str(), static_cast<unsigned>(port));
  };

  // Credentials go with the first request when a digest nonce is known or Basic is wanted at
  // once; otherwise a challenge of the server's gets one answer.
  Exchange first(*this, thread, api);
  prepare(first);
  const HttpSettings& settings = job_.settings;
  if (!settings.authUser.empty() && !settings.authPassword.empty()) {
    if (digest_.valid && makeDigestLine(path, first.authLine))
      first.sentDigest = true;
    else if (settings.basicAuthMode >= 2)
      first.authLine = basicLine();
    first.allowAuthRetry = first.authLine.empty() || first.sentDigest;
  }
  runExchange(first);
  Exchange retry(*this, thread, api);
  Exchange* last = &first;
  if (first.stoppedForAuth && !abort_) {
    prepare(retry);
    retry.authLine = first.retryLine;
    retry.sentDigest = first.retryIsDigest;
    runExchange(retry);
    last = &retry;
  }
  if (abort_) return;
  settleOutcome(*last);
  if (job_.request.stream) response_.text.clear();
}

} // namespace qz7
