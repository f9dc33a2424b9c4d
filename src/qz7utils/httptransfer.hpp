// SPDX-License-Identifier: ISC
// One exchange on a request's worker thread: a connection, the request out, the response head
// and body in, through libcurl. In: the request, the client's settings, its target and
// authorization line, and where the body goes. Out: the final head, the body, the counts and
// how the exchange ended. What the head means (status, authentication, ranges) is the caller's:
// its head handler is asked once the final head has come, and the exchange goes on as it says.
#pragma once

#include "curlapi.hpp"
#include "httpcomm.hpp"
#include "httprequesthead.hpp"
#include "httpresponsehead.hpp"
#include "result.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace qz7 {

/// How an exchange ended: the first cause that counts, in the order of precedence of the kinds
/// (a body beyond its bound is reported as such even where the write of its last block failed).
struct TransferEnd {
  enum Kind {
    tooLarge,    ///< the body went beyond its bound (`text`: what the bound is)
    tooSlow,     ///< less than the minimum rate in a window
    writeFailed, ///< the descriptor took no more (the transfer's writeErrno)
    refused,     ///< a failure of our own: `text`, `code`
    authRetry,   ///< the head asked for credentials we can give: `text` is the retry's line
    timedOut,    ///< a wait ran out
    finished,    ///< libcurl's result says how
  };
  Kind kind = finished;
  std::string text;
  long code = HttpCommError::noResponse;

  void set(Kind k, std::string detail = std::string(), long errorCode = HttpCommError::noResponse) {
    if (k >= kind) return;
    kind = k;
    text = std::move(detail);
    code = errorCode;
  }
};

/// The pace a transfer must keep: no wait for data beyond the limit, and at least `minBytes` moved
/// (either way, heads included) in every `window`, so that a server trickling a byte now and then
/// within each wait cannot hold a transfer for ever.
class TransferPace {
public:
  static constexpr MLTime window = 60 * Second;
  static constexpr uint64_t minBytes = 1024;

  explicit TransferPace(MLTime now = 0) : lastActivity_(now), windowStart_(now) {}
  /// Bytes moved, without a clock read: a million one-byte chunks must not cost one each.
  void moved(uint64_t bytes) { windowBytes_ += bytes; }
  /// Something came or went at `now`: the wait starts again.
  void active(MLTime now) { lastActivity_ = now; }
  /// At `now`, with `limit` for each wait: finished while the pace is kept, `pollWait` lowered to
  /// what is left of the wait; else timedOut or tooSlow.
  TransferEnd::Kind check(MLTime now, MLTime limit, MLTime& pollWait);

private:
  MLTime lastActivity_;
  MLTime windowStart_;
  uint64_t windowBytes_ = 0; // moved since windowStart_
};

/// What the main thread and a request's worker share while the request runs. Everything else of
/// a transfer is the worker's alone.
class TransferControl {
public:
  /// Body bytes so far and the length the response declares (0: none yet, or none at all):
  /// written by the worker, read by any thread.
  std::atomic<uint64_t> bodyBytesSoFar{0};
  std::atomic<uint64_t> bodyBytesDeclared{0};
  /// Body bytes in the descriptor, raised (release) after each write: those before it may be read
  /// back (acquire) while the transfer goes on.
  std::atomic<uint64_t> bodyBytesWritten{0};
  /// A streamed piece waits in the response text: set by the worker after writing it, cleared by
  /// the main thread after delivering it; the worker writes the next only then.
  std::atomic<bool> pieceReady{false};

  /// Main thread, before a worker starts.
  void reset();
  /// Main thread: the transfer stops within one poll, its callbacks take nothing more.
  void abort();
  bool aborted() const { return abort_; }

private:
  friend class HttpTransfer;
  std::atomic<bool> abort_{false};
  std::mutex multiLock_; // guards multi_ against abort()'s wake-up
  CURLM* multi_ = nullptr;
};

class HttpTransfer {
public:
  enum class Stage { head, body };
  /// Where the body of the answer goes.
  enum class BodySink { descriptor, text, stream, dropped };
  /// Asked once the final head has come (the stage is body then); false ends the exchange, with
  /// its end set.
  using HeadHandler = std::function<bool(HttpTransfer&)>;

  /// The body goes to the request's descriptor, or to `text` (whole, or one streamed piece at a
  /// time, each signalled to the main thread as workerUserSignal).
  HttpTransfer(const CurlApi* api, ChildThreadWrapper& thread, TransferControl& control, const HttpRequest& request,
               const HttpSettings& settings, const RequestTarget& target, std::string& text);
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  /// The worker thread, once before its first transfer: a body descriptor whose reader went away
  /// gives EPIPE instead of ending the process.
  static void prepareThread();
  /// libcurl, and libcrypto where the trust store on libcurl's OpenSSL context (`tls`) or the
  /// credentials take it.
  static Result<const CurlApi*> loadLibraries(bool tls, bool credentials);

  /// Runs the exchange to its end, with `authLine` (without line end; empty: none).
  void run(const std::string& authLine, const HeadHandler& onHead);

  const HttpRequest& request() const { return request_; }
  const HttpSettings& settings() const { return settings_; }
  const RequestTarget& target() const { return target_; }
  const ResponseHead& head() const { return head_; }
  Stage stage() const { return stage_; }
  TransferEnd& end() { return end_; }
  const TransferEnd& end() const { return end_; }
  void refuse(std::string text) { end_.set(TransferEnd::refused, std::move(text)); }

  // For the head handler.
  /// The bound the head sets the body; false when the head already ends the exchange.
  bool takeBound();
  /// The body is read but kept nowhere.
  void dropBody() { sink_ = BodySink::dropped; }
  /// The descriptor is emptied for a whole body. Like the handler's own answer: false when this
  /// ends the exchange (writeFailed, with the errno).
  bool restartBody();

  // After run(), when the end is timedOut or finished.
  CURLcode result() const { return result_; }
  /// libcurl's text for its result: its error buffer, else the result's name.
  std::string resultText() const;
  /// Why the TLS set-up on libcurl's context failed; empty when it did not.
  const std::string& tlsSetupError() const { return tlsSetupError_; }
  /// The errno of the write to the descriptor that failed (end writeFailed).
  int writeErrno() const { return writeErrno_; }

private:
  const CurlApi* api_;
  ChildThreadWrapper& thread_;
  TransferControl& control_;
  const HttpRequest& request_;
  const HttpSettings& settings_;
  const RequestTarget& target_;
  std::string& text_;
  const HeadHandler* onHead_ = nullptr;

  TransferEnd end_;
  Stage stage_ = Stage::head;
  ResponseHead head_;
  BodySink sink_;
  BodyBound bound_;
  TransferPace pace_;
  curl_off_t lastUploaded_ = 0;
  uint64_t bodyBytes_ = 0;
  uint64_t bodyBytesSeen_ = 0; // bodyBytes_ when the transfer loop last noted activity
  std::string bodyOut_;        // body bytes for the descriptor not written yet
  int writeErrno_ = 0;
  std::string tlsSetupError_;
  CURLcode result_ = CURLE_OK;
  char errorBuffer_[CURL_ERROR_SIZE] = {0};

  /// The wait limit for connecting, the head and each pause in the body.
  MLTime waitLimit() const;
  void setRequestOptions(CURL* h, CurlHeaderList& head);
  void setTrustOptions(CURL* h);
  void setCertificateCheck(CURL* h);
  void transfer(CURL* h);
  /// One round of the transfer loop: false when the exchange has ended.
  bool step(CURLM* multi);
  /// The wait until the next look at the transfer; false when a limit ran out (the end says which).
  bool nextWait(MLTime& pollWait);
  /// Writes what is buffered for the body descriptor; false once a write failed.
  bool flushBody();
  void setWriteErrno(int err);
  size_t takeHeadLine(const char* data, size_t length);
  size_t takeBody(const char* data, size_t length);
  size_t toDescriptor(const char* data, size_t length);
  size_t toStream(const char* data, size_t length);
  CURLcode setUpTrustStore(SSL_CTX* ctx);

  static size_t onHeader(char* data, size_t size, size_t count, void* user);
  static size_t onBody(char* data, size_t size, size_t count, void* user);
  static int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
  static CURLcode onSslContext(CURL* handle, void* sslContext, void* user);
};

} // namespace qz7
