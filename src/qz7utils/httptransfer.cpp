// SPDX-License-Identifier: ISC
#include "httptransfer.hpp"

#include "childthread.hpp"
#include "cryptoapi.hpp"
#include "truststore.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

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

std::string sslErrorText() {
  const CryptoApi* crypto = cryptoApi();
  unsigned long code = crypto ? crypto->err_get_error() : 0;
  if (crypto) crypto->err_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  crypto->err_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

sigset_t pipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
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
        sigset_t set = pipeSignal();
        struct timespec zero = {0, 0};
        sigtimedwait(&set, nullptr, &zero);
      }
      return err;
    }
  }
  return 0;
}

/// The transfer in progress, for TransferControl::abort's wake-up.
class Registration {
public:
  Registration(std::mutex& lock, CURLM*& slot, CURLM* multi) : lock_(lock), slot_(slot) {
    std::lock_guard<std::mutex> guard(lock_);
    slot_ = multi;
  }
  ~Registration() {
    std::lock_guard<std::mutex> guard(lock_);
    slot_ = nullptr;
  }

private:
  std::mutex& lock_;
  CURLM*& slot_;
};

} // namespace

// ---- pace

TransferEnd::Kind TransferPace::check(MLTime now, MLTime limit, MLTime& pollWait) {
  MLTime idle = now - lastActivity_;
  if (idle >= limit) return TransferEnd::timedOut;
  pollWait = std::min(pollWait, limit - idle);
  if (now - windowStart_ >= window) {
    if (windowBytes_ < minBytes) return TransferEnd::tooSlow;
    windowStart_ = now;
    windowBytes_ = 0;
  }
  return TransferEnd::finished;
}

// ---- shared with the main thread

void TransferControl::reset() {
  abort_ = false;
  pieceReady = false;
  bodyBytesSoFar = 0;
  bodyBytesDeclared = 0;
  bodyBytesWritten = 0;
}

void TransferControl::abort() {
  std::lock_guard<std::mutex> guard(multiLock_);
  abort_ = true;
  if (multi_) curlApi()->multi_wakeup(multi_); // a transfer exists: loaded
}

// ---- the worker thread's set-up

void HttpTransfer::prepareThread() {
  sigset_t set = pipeSignal();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<const CurlApi*> HttpTransfer::loadLibraries(bool tls, bool credentials) {
  Result<const CurlApi*> api = loadCurlApi();
  if (!api) return ErrorPtr(new HttpCommError(HttpCommError::noResponse, api.error()->message()));
  bool needsCrypto = (tls && (*api)->ssl_ctx_set_default_verify_paths) || credentials;
  if (!needsCrypto) return api;
  Result<const CryptoApi*> crypto = loadCryptoApi();
  if (!crypto) return ErrorPtr(new HttpCommError(HttpCommError::noResponse, crypto.error()->message()));
  return api;
}

// ---- one exchange

HttpTransfer::HttpTransfer(const CurlApi* api, ChildThreadWrapper& thread, TransferControl& control,
                           const HttpRequest& request, const HttpSettings& settings, const RequestTarget& target,
                           std::string& text)
    : api_(api), thread_(thread), control_(control), request_(request), settings_(settings), target_(target),
      text_(text), sink_(request.bodyFd >= 0 ? BodySink::descriptor
                         : request.stream    ? BodySink::stream
                                             : BodySink::text) {}

void HttpTransfer::run(const std::string& authLine, const HeadHandler& onHead) {
  onHead_ = &onHead;
  CurlEasy easy(api_);
  if (!easy.get()) {
    refuse("Cannot create a transfer");
    return;
  }
  CurlHeaderList head(api_);
  for (const std::string& line : requestHeadLines(request_, settings_, target_, authLine))
    head.add(line);
  setRequestOptions(easy.get(), head);
  if (target_.tls) setTrustOptions(easy.get());
  transfer(easy.get());
  flushBody(); // whatever arrived, the end of an error page or of a cut body included
}

MLTime HttpTransfer::waitLimit() const {
  return settings_.readTimeout > 0 ? settings_.readTimeout : defaultWait;
}

std::string HttpTransfer::resultText() const {
  return errorBuffer_[0] ? errorBuffer_ : api_->easy_strerror(result_);
}

void HttpTransfer::setRequestOptions(CURL* h, CurlHeaderList& head) {
  setText(api_, h, CURLOPT_URL, target_.curlUrl().c_str());
  setText(api_, h, CURLOPT_REQUEST_TARGET, target_.path.c_str());
  setText(api_, h, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  if (!request_.body.empty()) {
    api_->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    setPointer(api_, h, CURLOPT_POSTFIELDS, const_cast<char*>(request_.body.data()));
  } else if (request_.method == "HEAD") {
    setLong(api_, h, CURLOPT_NOBODY, 1L); // else libcurl waits for the body the head announces
  }
  setPointer(api_, h, CURLOPT_HTTPHEADER, head.get());
  setLong(api_, h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
#if LIBCURL_VERSION_NUM >= 0x075500
  setText(api_, h, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
  setLong(api_, h, CURLOPT_FOLLOWLOCATION, 0L);
  setText(api_, h, CURLOPT_PROXY, ""); // never a proxy from the environment
  setText(api_, h, CURLOPT_NOPROXY, "*");
  setLong(api_, h, CURLOPT_NETRC, CURL_NETRC_IGNORED);
  setLong(api_, h, CURLOPT_NOSIGNAL, 1L);
  setLong(api_, h, CURLOPT_FORBID_REUSE, 1L); // one request per connection
  setLong(api_, h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  setLong(api_, h, CURLOPT_BUFFERSIZE,
          request_.stream ? std::max(1024L, std::min(static_cast<long>(settings_.readBlockSize), 512L * 1024))
                          : bulkBufferSize);
  setLong(api_, h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<MLTime>(waitLimit() / MilliSecond, 1)));
  setPointer(api_, h, CURLOPT_ERRORBUFFER, errorBuffer_);
  api_->easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeader);
  setPointer(api_, h, CURLOPT_HEADERDATA, this);
  api_->easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpTransfer::onBody);
  setPointer(api_, h, CURLOPT_WRITEDATA, this);
  api_->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::onProgress);
  setPointer(api_, h, CURLOPT_XFERINFODATA, this);
  setLong(api_, h, CURLOPT_NOPROGRESS, 0L);
}

void HttpTransfer::setTrustOptions(CURL* h) {
  // Nothing older: TLS 1.0 and 1.1 are broken, whatever a local configuration would allow.
  setLong(api_, h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  if (settings_.serverCertificateCheck.empty()) {
    setLong(api_, h, CURLOPT_SSL_VERIFYPEER, 0L);
    setLong(api_, h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    setCertificateCheck(h);
  }
  const std::string& clientCertificate = settings_.clientCertificatePath;
  if (!clientCertificate.empty()) {
    setText(api_, h, CURLOPT_SSLCERT, clientCertificate.c_str());
    setText(api_, h, CURLOPT_SSLCERTTYPE, "PEM");
    setText(api_, h, CURLOPT_SSLKEY, clientCertificate.c_str());
    setText(api_, h, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

void HttpTransfer::setCertificateCheck(CURL* h) {
  const std::string& check = settings_.serverCertificateCheck;
  setLong(api_, h, CURLOPT_SSL_VERIFYPEER, 1L);
  setLong(api_, h, CURLOPT_SSL_VERIFYHOST, 2L);
  bool ownStore = false;
  if (api_->ssl_ctx_set_default_verify_paths) {
    // Our own trust-store set-up on libcurl's OpenSSL context, nothing of libcurl's defaults.
    ownStore = api_->easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &HttpTransfer::onSslContext) == CURLE_OK;
    if (ownStore) {
      setPointer(api_, h, CURLOPT_SSL_CTX_DATA, this);
      setText(api_, h, CURLOPT_CAINFO, nullptr);
      setText(api_, h, CURLOPT_CAPATH, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075700
      setLong(api_, h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    }
  }
  if (!ownStore && check != "*") {
    bool directory = check[0] == '=';
    setText(api_, h, CURLOPT_CAINFO, directory ? nullptr : check.c_str());
    setText(api_, h, CURLOPT_CAPATH, directory ? check.c_str() + 1 : nullptr);
  }
}

// Runs the transfer until it ends, the worker is told to stop, or a wait runs out.
void HttpTransfer::transfer(CURL* h) {
  CurlMulti multi(api_);
  if (!multi.get()) {
    refuse("Cannot create a transfer");
    return;
  }
  CurlTransfer attached(api_, multi.get(), h);
  Registration registration(control_.multiLock_, control_.multi_, multi.get());
  pace_ = TransferPace(MainLoop::monotonicNow());
  while (!control_.aborted() && step(multi.get())) {
  }
}

bool HttpTransfer::step(CURLM* multi) {
  int running = 0;
  CURLMcode mc = api_->multi_perform(multi, &running);
  if (mc != CURLM_OK) {
    refuse(api_->multi_strerror(mc));
    return false;
  }
  if (!flushBody()) return false; // what came is written before we wait for more
  if (bodyBytes_ != bodyBytesSeen_) {
    bodyBytesSeen_ = bodyBytes_;
    pace_.active(MainLoop::monotonicNow());
  }
  if (running == 0) {
    int queued = 0;
    while (CURLMsg* msg = api_->multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) result_ = msg->data.result;
    }
    return false;
  }
  MLTime pollWait = Second;
  if (!nextWait(pollWait)) return false;
  api_->multi_poll(multi, nullptr, 0, static_cast<int>((pollWait + MilliSecond - 1) / MilliSecond), nullptr);
  return true;
}

// Each wait for data is limited, except body reads of a stream, which wait as long as it takes.
bool HttpTransfer::nextWait(MLTime& pollWait) {
  if (stage_ == Stage::body && request_.stream) return true;
  TransferEnd::Kind kept = pace_.check(MainLoop::monotonicNow(), waitLimit(), pollWait);
  if (kept == TransferEnd::finished) return true;
  end_.set(kept);
  return false;
}

size_t HttpTransfer::onHeader(char* data, size_t size, size_t count, void* user) {
  return static_cast<HttpTransfer*>(user)->takeHeadLine(data, size * count);
}

size_t HttpTransfer::takeHeadLine(const char* data, size_t length) {
  pace_.active(MainLoop::monotonicNow());
  pace_.moved(length);
  if (stage_ == Stage::body) return length; // trailers of a chunked body
  if (!head_.take(std::string(data, length))) return length;
  stage_ = Stage::body;
  return (*onHead_)(*this) ? length : 0;
}

size_t HttpTransfer::onBody(char* data, size_t size, size_t count, void* user) {
  return static_cast<HttpTransfer*>(user)->takeBody(data, size * count);
}

size_t HttpTransfer::takeBody(const char* data, size_t length) {
  // The transfer loop notes the activity once per round (bodyBytes_ moved).
  pace_.moved(length);
  if (control_.aborted()) return 0;
  bodyBytes_ += length;
  if (bound_.kind == BodyBound::bounded && bodyBytes_ > bound_.bytes) {
    end_.set(TransferEnd::tooLarge, bound_.text); // not a byte of it is taken: it ends the transfer
    return 0;
  }
  switch (sink_) {
  case BodySink::dropped:
    return length;
  case BodySink::descriptor:
    return toDescriptor(data, length);
  case BodySink::text:
    text_.append(data, length);
    return length;
  case BodySink::stream:
    return toStream(data, length);
  }
  return 0;
}

size_t HttpTransfer::toDescriptor(const char* data, size_t length) {
  // The gathered bytes never outgrow one block: what would pass it goes out first, and a piece
  // of a block or more then goes out as it came, without a copy.
  if (bodyOut_.size() + length > bodyWriteBlock) {
    if (!flushBody()) return 0; // ends the transfer
    if (length >= bodyWriteBlock) {
      setWriteErrno(writeAll(request_.bodyFd, data, length));
      return writeErrno_ == 0 ? length : 0;
    }
  }
  if (bodyOut_.capacity() < bodyWriteBlock) bodyOut_.reserve(bodyWriteBlock);
  bodyOut_.append(data, length);
  return length;
}

size_t HttpTransfer::toStream(const char* data, size_t length) {
  size_t block = settings_.readBlockSize > 0 ? settings_.readBlockSize : 2048;
  for (size_t offset = 0; offset < length; offset += block) {
    text_.assign(data + offset, std::min(block, length - offset));
    control_.pieceReady = true;
    thread_.signalParent(workerUserSignal);
    while (control_.pieceReady && !control_.aborted())
      MainLoop::sleepFor(streamPollInterval);
    if (control_.aborted()) return 0;
  }
  // Waiting for the main thread is no silence of the server.
  pace_.active(MainLoop::monotonicNow());
  return length;
}

int HttpTransfer::onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t, curl_off_t ulNow) {
  HttpTransfer& t = *static_cast<HttpTransfer*>(user);
  if (t.control_.aborted()) return 1;
  t.control_.bodyBytesSoFar.store(dlNow > 0 ? static_cast<uint64_t>(dlNow) : 0, std::memory_order_relaxed);
  t.control_.bodyBytesDeclared.store(dlTotal > 0 ? static_cast<uint64_t>(dlTotal) : 0, std::memory_order_relaxed);
  if (ulNow != t.lastUploaded_) {
    if (ulNow > t.lastUploaded_) t.pace_.moved(static_cast<uint64_t>(ulNow - t.lastUploaded_));
    t.lastUploaded_ = ulNow;
    t.pace_.active(MainLoop::monotonicNow());
  }
  return 0;
}

CURLcode HttpTransfer::onSslContext(CURL*, void* sslContext, void* user) {
  return static_cast<HttpTransfer*>(user)->setUpTrustStore(static_cast<SSL_CTX*>(sslContext));
}

CURLcode HttpTransfer::setUpTrustStore(SSL_CTX* ctx) {
  const std::string& check = settings_.serverCertificateCheck;
  cryptoApi()->err_clear_error(); // loaded: loadLibraries was told of the TLS
  if (check == "*") {
    if (!Error::isOK(addDefaultTrustPaths(api_->ssl_ctx_get_cert_store(ctx)))) {
      tlsSetupError_ = "Error using default certificate verify paths: " + sslErrorText();
      return CURLE_SSL_CACERT_BADFILE;
    }
  } else {
    bool directory = check[0] == '=';
    int ok = directory ? api_->ssl_ctx_load_verify_locations(ctx, nullptr, check.c_str() + 1)
                       : api_->ssl_ctx_load_verify_locations(ctx, check.c_str(), nullptr);
    if (ok != 1) {
      tlsSetupError_ = "Error setting CA file for server certificate verification: " + sslErrorText();
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  return CURLE_OK;
}

bool HttpTransfer::takeBound() {
  bound_ = bodyBound(head_, request_.maxBodyBytes, request_.maxUndeclaredBodyBytes);
  if (bound_.kind == BodyBound::disagrees) {
    refuse("Content-Length headers disagree");
    return false;
  }
  if (bound_.kind == BodyBound::tooLarge) {
    end_.set(TransferEnd::tooLarge, bound_.text);
    return false;
  }
  return true;
}

bool HttpTransfer::restartBody() {
  if (ftruncate(request_.bodyFd, 0) == 0 && lseek(request_.bodyFd, 0, SEEK_SET) == 0) return true;
  setWriteErrno(errno);
  return false;
}

void HttpTransfer::setWriteErrno(int err) {
  writeErrno_ = err;
  if (err != 0) end_.set(TransferEnd::writeFailed);
}

bool HttpTransfer::flushBody() {
  if (writeErrno_ != 0) return false;
  if (bodyOut_.empty()) return true;
  setWriteErrno(writeAll(request_.bodyFd, bodyOut_.data(), bodyOut_.size()));
  if (writeErrno_ == 0) control_.bodyBytesWritten.fetch_add(bodyOut_.size(), std::memory_order_release);
  bodyOut_.clear();
  return writeErrno_ == 0;
}

} // namespace qz7
