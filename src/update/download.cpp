// SPDX-License-Identifier: ISC
#include "update/download.hpp"

#include "files.hpp"
#include "logger.hpp"
#include "update/progress.hpp"
#include "update/resume.hpp"
#include "update/server.hpp"
#include "update/verify.hpp"

#include <cstdio>
#include <memory>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qz7 {

namespace {

// A body that breaks off on the wire is asked for again this often, after these waits: home
// DSL, repeaters and cellular links drop connections that a second later work again.
constexpr int maxRetries = 3;
constexpr MLTime retryWaits[maxRetries] = {1 * Second, 4 * Second, 15 * Second};
// How often the file is read back behind the writer while the body arrives, and from what size
// on: an error page never costs a key load or a digest.
constexpr MLTime readBehindInterval = 50 * MilliSecond;
constexpr uint64_t readBehindFrom = 256 * 1024;

// The wait before retry `n` (0-based), drawn evenly from half to twice its base: a fleet cut off
// at once (a server restarting under a rollout) comes back spread over 1.5 s, then 6 s, then
// 22.5 s, not within the same instant; the three waits together outlast a 10 s restart. Units cut
// at the same moment, with the same pid in their namespaces, still draw apart: the seed comes
// from the kernel.
MLTime retryWait(int n) {
  static std::minstd_rand spread([] {
    uint32_t seed;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
    return static_cast<uint32_t>(MainLoop::monotonicNow() ^ (getpid() << 16));
  }());
  return std::uniform_int_distribution<MLTime>(retryWaits[n] / 2, retryWaits[n] * 2)(spread);
}

// One component's download, over all its attempts; alive until its callback has been called.
struct Transfer : std::enable_shared_from_this<Transfer> {
  ToolContext& ctx;
  ComponentDownload what;
  int fd;
  DownloadCallback done;
  std::string keyPath;
  SignatureCheck signature;
  std::unique_ptr<FileReadBack> file;
  std::shared_ptr<ProgressLine> progress;
  /// What the answer declared that the body in the file began with.
  DeclaredComponent declared;
  int retries = 0;
  /// Where the body of the attempt in progress starts in the file.
  uint64_t base = 0;
  TimerTicket readBehindTimer;
  TimerTicket retryTimer;

  Transfer(ToolContext& c, const ComponentDownload& w, int f, DownloadCallback d)
      : ctx(c), what(w), fd(f), done(std::move(d)), keyPath(c.firmwareKeyPath()) {}

  void start();
  void attempt();
  void attemptDone(const HttpResponse& response, ErrorPtr error);
  bool retryAfter(const HttpResponse& response, const ErrorPtr& error);
  bool unanswered(const HttpResponse& response) const { return retries > 0 && response.status == 0; }
  void readBehind();
  FileReadBack& readBack();
  void verify(ErrorPtr error);
};

// Without a terminal nobody sees a progress line. A resumed body goes on from the bytes
// already in the file.
void Transfer::start() {
  if (what.showProgress && ProgressLine::wanted()) {
    JsonWebClient* client = &ctx.webClient;
    std::weak_ptr<Transfer> weak = shared_from_this();
    progress = std::make_shared<ProgressLine>(ctx.loop, what.component, [client, weak]() {
      std::shared_ptr<Transfer> self = weak.lock();
      uint64_t base = self ? self->base : 0;
      uint64_t declared = client->bodyBytesDeclared();
      return TransferCount{base + client->bodyBytesSoFar(), declared ? base + declared : 0};
    });
  }
  attempt();
}

void Transfer::attempt() {
  HttpRequest request(updateServerUrl, "POST");
  request.body = makeServerRequest(ctx.defs, what.autocheck, what.fwkey, what.component)->asCString();
  request.contentType = "application/json";
  request.bodyFd = fd; // straight into the file
  request.keepHeaders = true;
  request.maxBodyBytes = componentCeiling;
  bool usable = what.announcedSize >= 1 && what.announcedSize <= componentCeiling;
  request.maxUndeclaredBodyBytes = usable ? what.announcedSize : componentCeiling;
  if (retries > 0) request.range = resumeRange(ResumePoint{declared, base});
  LOG(LOG_NOTICE, "Request: %s", request.body.c_str());
  JsonWebClient& client = ctx.webClient;
  client.settings.serverCertificateCheck = "*";
  std::shared_ptr<Transfer> self = shared_from_this();
  ErrorPtr busy = client.sendRequest(
      std::move(request), [self](const HttpResponse& response, ErrorPtr error) { self->attemptDone(response, error); });
  if (busy) {
    verify(makeError(1, "update server request already in progress"));
    return;
  }
  std::weak_ptr<Transfer> weak = self;
  ctx.loop.scheduleIn(
      readBehindTimer,
      [weak](MLTimer& timer, MLTime) {
        std::shared_ptr<Transfer> t = weak.lock();
        if (!t) return;
        t->readBehind();
        t->ctx.loop.repeatTimer(timer, readBehindInterval);
      },
      readBehindInterval);
}

FileReadBack& Transfer::readBack() {
  if (!file) {
    // Logged, so that a missing key can be told apart from a bad signature.
    ErrorPtr keyError = signature.prepare(keyPath);
    if (keyError) LOG(LOG_WARNING, "%s", keyError->message());
    file.reset(new FileReadBack(fd, signature));
  }
  return *file;
}

// The bytes the writer has finished are hashed and summed while the next ones arrive: at the
// end of the transfer only its last block is left to read.
void Transfer::readBehind() {
  uint64_t written = base + ctx.webClient.bodyBytesWritten();
  if (!file && written < readBehindFrom) return;
  readBack().readUpTo(written);
}

void Transfer::attemptDone(const HttpResponse& response, ErrorPtr error) {
  readBehindTimer.cancel();
  // A retry that got no answer at all (refused, unreachable, no head) changed nothing: the first
  // answer's declaration and the bytes in the file stand.
  if (!unanswered(response) && (retries == 0 || response.status != 206)) {
    // The whole body from byte 0: its own head declares it. A server that ignores the range
    // of a retry has written the file anew.
    declared = DeclaredComponent::fromHeaders(response.headers.get());
    if (base != 0) {
      if (response.status >= 200 && response.status <= 203)
        LOG(LOG_NOTICE, "The server sent '%s' whole again", what.component.c_str());
      base = 0;
      if (file) file->restart();
    }
  }
  if (retryAfter(response, error)) return;
  verify(error);
}

// A body that broke off on the wire is asked for again from the bytes in the file. HTTP errors
// and verification failures stand; so does a body whose length nobody declared, which could
// never be told complete.
bool Transfer::retryAfter(const HttpResponse& response, const ErrorPtr& error) {
  bool whole = response.status >= 200 && response.status <= 203;
  bool cut = response.bodyCut && (whole || response.status == 206);
  // A server restarting is away for seconds: a retry that finds nobody is tried again as well.
  bool retryUnanswered = unanswered(response) && Error::is<HttpCommError>(error);
  if (!(cut || retryUnanswered) || retries >= maxRetries) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  uint64_t onDisk = static_cast<uint64_t>(st.st_size);
  if (!resumable(declared, onDisk, componentCeiling)) return false;
  if (lseek(fd, static_cast<off_t>(onDisk), SEEK_SET) != static_cast<off_t>(onDisk)) return false;
  base = onDisk;
  MLTime wait = retryWait(retries);
  ++retries;
  LOG(LOG_WARNING, "Download of '%s' broke off at %llu of %llu bytes: %s; retry %d of %d in %d.%01d s",
      what.component.c_str(), static_cast<unsigned long long>(onDisk), static_cast<unsigned long long>(declared.length),
      error->descriptionText(), retries, maxRetries, static_cast<int>(wait / Second),
      static_cast<int>(wait % Second / (100 * MilliSecond)));
  std::shared_ptr<Transfer> self = shared_from_this();
  ctx.loop.scheduleIn(
      retryTimer, [self](MLTimer&, MLTime) { self->attempt(); }, wait);
  return true;
}

// On the main thread once the last attempt has ended.
void Transfer::verify(ErrorPtr error) {
  if (progress) progress->finish();
  if (Error::isOK(error)) {
    ReadBack found = readBack().finish();
    error = judgeDownload(declared, found, signature);
    if (Error::isOK(error)) {
      LOG(LOG_NOTICE, "Downloaded component file, size=%d, (verified) CRC32=%u, (verified, b64) Signature=%-.20s...",
          static_cast<int>(declared.length32()), declared.crc32of32(), declared.signature.c_str());
    }
  } else {
    declared = DeclaredComponent();
  }
  if (Error::is<HttpCommError>(error) || (retries > 0 && !Error::isOK(error))) {
    // Cut off (for its size too) or failed in transfer after the last retry: nothing of it is of
    // use, and it must not fill the file system. An error page (WebError) of the first answer
    // came whole and stays; after a retry the file holds pieces of answers, neither page nor body.
    removeIfStill(what.path, fd);
  }
  file.reset();
  close(fd);
  fd = -1;
  DownloadCallback callback = std::move(done);
  callback(error, declared.length32(), declared.crc32of32());
}

void logDownload(const ComponentDownload& what) {
  LOG(LOG_NOTICE, "%sdownloading component '%s' for fwkey=%llu to %s", what.autocheck ? "auto-" : "",
      what.component.c_str(), static_cast<unsigned long long>(what.fwkey), what.path.c_str());
}

} // namespace

Result<int> openDownloadTarget(const ComponentDownload& what) {
  // A fresh file for every download, put in place of whatever stands at the path: nothing
  // planted there is written through or keeps the download from its name.
  int fd = -1;
  if (Error::isOK(createFileAnew(what.path, what.executable ? 0770 : 0660, fd))) return fd;
  LOG(LOG_ERR, "Cannot create download file for write");
  return makeError(1, "Cannot create download file for write");
}

void downloadComponent(ToolContext& ctx, const ComponentDownload& what, DownloadCallback done) {
  logDownload(what);
  Result<int> fd = openDownloadTarget(what);
  if (!fd) {
    done(fd.error(), 0, 0);
    return;
  }
  std::make_shared<Transfer>(ctx, what, *fd, std::move(done))->start();
}

void downloadInto(ToolContext& ctx, const ComponentDownload& what, int fd, DownloadCallback done) {
  logDownload(what);
  std::make_shared<Transfer>(ctx, what, fd, std::move(done))->start();
}

// ---- --download

void runDownloadMode(ToolContext& ctx, const ComponentDownload& what, bool hexSum, RunEnd run) {
  downloadComponent(ctx, what, [hexSum, run](ErrorPtr error, uint32_t bytes, uint32_t crc) {
    if (!Error::isOK(error)) {
      LOG(LOG_NOTICE, "Download failed, error = %s", error->descriptionText());
      run.end(1);
      return;
    }
    LOG(LOG_NOTICE, "Download completed successfully, size=%u, CRC=%u", bytes, crc);
    if (hexSum)
      printf("%08X", crc);
    else
      printf("%u", crc);
    fflush(stdout);
    run.end(0);
  });
}

} // namespace qz7
