#include "update/download.hpp"

#include "files.hpp"
#include "logger.hpp"
#include "update/progress.hpp"
#include "update/server.hpp"
#include "update/verify.hpp"

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace qz7 {

static void requestComponent(ToolContext& ctx, const ComponentDownload& what, int fd, DownloadCallback done);

// Without a terminal nobody sees a progress line.
static std::shared_ptr<ProgressLine> startProgressLine(ToolContext& ctx, const std::string& component) {
  if (!ProgressLine::wanted()) return nullptr;
  JsonWebClient* client = &ctx.webClient;
  return std::make_shared<ProgressLine>(ctx.loop, component, [client]() {
    return TransferCount{client->bodyBytesSoFar(), client->bodyBytesDeclared()};
  });
}

// Runs on the main thread once the body is in the file (or the request failed).
static void verifyDownload(int fd, const std::string& path, const std::string& keyPath, const HttpResponse& response,
                           ErrorPtr error, const DownloadCallback& done) {
  DeclaredComponent declared;
  if (Error::is<HttpCommError>(error)) {
    // Cut off (for its size too) or failed in transfer: nothing of it is of use, and it must not
    // fill the file system. An error page (WebError) came whole and stays.
    removeIfStill(path, fd);
  }
  if (Error::isOK(error)) {
    declared = DeclaredComponent::fromHeaders(response.headers.get());
    SignatureCheck signature;
    if (lseek(fd, 0, SEEK_SET) != 0) {
      error = SysError::fromErrno("Cannot read back download file: ");
    } else {
      signature.prepare(keyPath);
      ReadBack found = readBack(fd, signature);
      error = judgeDownload(declared, found, signature);
    }
    if (Error::isOK(error)) {
      LOG(LOG_NOTICE, "Downloaded component file, size=%d, (verified) CRC32=%u, (verified, b64) Signature=%-.20s...",
          static_cast<int>(declared.length32()), declared.crc32of32(), declared.signature.c_str());
    }
  }
  close(fd);
  done(error, declared.length32(), declared.crc32of32());
}

ErrorPtr openDownloadTarget(const ComponentDownload& what, int& fd) {
  // A fresh file for every download, put in place of whatever stands at the path: nothing
  // planted there is written through or keeps the download from its name.
  ErrorPtr error = createFileAnew(what.path, what.executable ? 0770 : 0660, fd);
  if (Error::isOK(error)) return error;
  LOG(LOG_ERR, "Cannot create download file for write");
  return makeError(1, "Cannot create download file for write");
}

static void logDownload(const ComponentDownload& what) {
  LOG(LOG_NOTICE, "%sdownloading component '%s' for fwkey=%llu to %s", what.autocheck ? "auto-" : "",
      what.component.c_str(), static_cast<unsigned long long>(what.fwkey), what.path.c_str());
}

void downloadComponent(ToolContext& ctx, const ComponentDownload& what, DownloadCallback done) {
  logDownload(what);
  int fd;
  ErrorPtr error = openDownloadTarget(what, fd);
  if (!Error::isOK(error)) {
    done(error, 0, 0);
    return;
  }
  requestComponent(ctx, what, fd, std::move(done));
}

void downloadInto(ToolContext& ctx, const ComponentDownload& what, int fd, DownloadCallback done) {
  logDownload(what);
  requestComponent(ctx, what, fd, std::move(done));
}

static void requestComponent(ToolContext& ctx, const ComponentDownload& what, int fd, DownloadCallback done) {
  HttpRequest request(updateServerUrl, "POST");
  request.body = makeServerRequest(ctx.defs, what.autocheck, what.fwkey, what.component)->asCString();
  request.contentType = "application/json";
  request.bodyFd = fd; // straight into the file
  request.keepHeaders = true;
  request.maxBodyBytes = componentCeiling;
  bool usable = what.announcedSize >= 1 && what.announcedSize <= componentCeiling;
  request.maxUndeclaredBodyBytes = usable ? what.announcedSize : componentCeiling;
  LOG(LOG_NOTICE, "Request: %s", request.body.c_str());
  std::string keyPath = ctx.firmwareKeyPath();
  JsonWebClient& client = ctx.webClient;
  client.settings.serverCertificateCheck = "*";
  std::shared_ptr<ProgressLine> progress = what.showProgress ? startProgressLine(ctx, what.component) : nullptr;
  bool started = client.sendRequest(
      std::move(request), [fd, path = what.path, keyPath, done, progress](const HttpResponse& response, ErrorPtr error) {
        if (progress) progress->finish();
        verifyDownload(fd, path, keyPath, response, error, done);
      });
  if (!started) {
    close(fd);
    done(makeError(1, "update server request already in progress"), 0, 0);
  }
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
