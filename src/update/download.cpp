#include "update/download.hpp"

#include "logger.hpp"
#include "update/progress.hpp"
#include "update/server.hpp"
#include "update/verify.hpp"
#include "utils.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace qz7 {

// An administrator's download at a terminal shows its progress; JSON commands, whose callers
// read one answer line, and everything without a terminal see nothing of it.
static std::shared_ptr<ProgressLine> startProgressLine(QZ7maintd_int& app, const std::string& component) {
  if (app.optionValue("json") || !ProgressLine::wanted()) return nullptr;
  JsonWebClient* client = &app.webClient();
  return std::make_shared<ProgressLine>(app.loop(), component, [client]() {
    return TransferCount{client->bodyBytesSoFar(), client->bodyBytesDeclared()};
  });
}

// Runs on the main thread once the body is in the file (or the request failed).
static void verifyDownload(QZ7maintd_int& app, int fd, const std::string& keyPath, ErrorPtr error,
                           const DownloadCallback& done) {
  DeclaredComponent declared;
  if (Error::isOK(error)) {
    declared = DeclaredComponent::fromHeaders(app.webClient().receivedHeaders.get());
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

void downloadComponent(QZ7maintd_int& app, bool autocheck, const std::string& component, uint64_t fwkey,
                       const std::string& path, bool executable, DownloadCallback done) {
  LOG(LOG_NOTICE, "%sdownloading component '%s' for fwkey=%llu to %s", autocheck ? "auto-" : "", component.c_str(),
      static_cast<unsigned long long>(fwkey), path.c_str());
  // A fresh file for every download. O_EXCL and O_NOFOLLOW: whatever appears at the fixed path
  // between the unlink and the open (a link planted by someone else) makes us fail instead of
  // writing through it.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, executable ? 0770 : 0660);
  if (fd < 0) {
    LOG(LOG_ERR, "Cannot create download file for write");
    done(makeError(1, "Cannot create download file for write"), 0, 0);
    return;
  }
  JsonObjectPtr request = makeServerRequest(app, autocheck, fwkey, component);
  const char* body = request->asCString();
  LOG(LOG_NOTICE, "Request: %s", body);
  std::string keyPath = app.defsDir() + "qz7fwkey.pem";
  JsonWebClient& client = app.webClient();
  client.serverCertificateCheck = "*";
  std::shared_ptr<ProgressLine> progress = startProgressLine(app, component);
  bool started = client.sendRequest(
      updateServerUrl,
      [&app, fd, keyPath, done, progress](const std::string&, ErrorPtr error) {
        if (progress) progress->finish();
        verifyDownload(app, fd, keyPath, error, done);
      },
      "POST", body, "application/json", fd, true, false);
  if (!started) {
    close(fd);
    done(makeError(1, "update server request already in progress"), 0, 0);
  }
}

// ---- --download

static uint64_t firmwareKeyOption(const QZ7maintd_int& app) {
  const char* text = app.optionValue("firmwarekey");
  if (!text || *text < '0' || *text > '9') return 0;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  return static_cast<uint64_t>(v);
}

void runDownloadMode(QZ7maintd_int& app) {
  bool hex = app.optionValue("hexsum") != nullptr;
  downloadComponent(app, app.optionValue("autocheck") != nullptr, app.optionValue("download"), firmwareKeyOption(app),
                    app.optionValue("file", "/tmp/qz7download"), false,
                    [&app, hex](ErrorPtr error, uint32_t bytes, uint32_t crc) {
                      if (!Error::isOK(error)) {
                        LOG(LOG_NOTICE, "Download failed, error = %s", error->descriptionText());
                        app.exitWith(1);
                        return;
                      }
                      LOG(LOG_NOTICE, "Download completed successfully, size=%u, CRC=%u", bytes, crc);
                      if (hex)
                        printf("%08X", crc);
                      else
                        printf("%u", crc);
                      fflush(stdout);
                      app.exitWith(0);
                    });
}

} // namespace qz7
