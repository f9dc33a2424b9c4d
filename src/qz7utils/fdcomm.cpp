// SPDX-License-Identifier: ISC
#include "fdcomm.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qz7 {

FdComm::FdComm(MainLoop& loop) : loop_(loop) {}

FdComm::~FdComm() {
  // The watch callback holds a bare this, so it must be gone from the loop before the object is.
  if (dataFd_ >= 0) loop_.unwatchFd(dataFd_);
}

void FdComm::attachFd(int fd) {
  if (fd == dataFd_) return;
  if (dataFd_ >= 0) loop_.unwatchFd(dataFd_);
  dataFd_ = fd;
  if (fd >= 0) {
    loop_.watchFd(fd, dataHandler_ ? POLLIN : 0, [this](int f, int flags) { return fdEventHandler(f, flags); });
  }
}

void FdComm::detachAndClose() {
  if (dataFd_ < 0) return;
  loop_.unwatchFd(dataFd_);
  close(dataFd_);
  dataFd_ = -1;
}

void FdComm::setNonBlocking(int fd) {
  if (fd < 0) fd = dataFd_;
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) flags = 0;
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

size_t FdComm::bytesReady() {
  if (dataFd_ < 0) return 0;
  int n = 0;
  // A failed query also counts as 0, so 0 does not prove that the input has ended.
  if (ioctl(dataFd_, FIONREAD, &n) < 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

void FdComm::setDataHandler(FdDataHandler handler) {
  bool had = static_cast<bool>(dataHandler_);
  dataHandler_ = std::move(handler);
  bool has = static_cast<bool>(dataHandler_);
  // The watch changes only when a handler appears or goes away; swapping one handler for another
  // leaves it alone.
  if (had != has && dataFd_ >= 0) {
    if (has)
      loop_.changeWatchFlags(dataFd_, POLLIN, 0);
    else
      loop_.changeWatchFlags(dataFd_, 0, POLLIN);
  }
}

Result<size_t> FdComm::transmitBytes(size_t count, const void* bytes) {
  if (dataFd_ < 0) return size_t(0);
  ssize_t n = write(dataFd_, bytes, count);
  if (n < 0) return SysError::fromErrno("FdComm::transmitBytes: ");
  return static_cast<size_t>(n);
}

Result<size_t> FdComm::receiveBytes(size_t maxBytes, void* buffer) {
  if (dataFd_ < 0 || maxBytes == 0) return size_t(0);
  ssize_t n = read(dataFd_, buffer, maxBytes);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError::fromErrno("FdComm::receiveBytes: ");
    return size_t(0);
  }
  return static_cast<size_t>(n);
}

void FdComm::dropHandlers() {
  setDataHandler(FdDataHandler());
}

void FdComm::handleFdTrouble(int, int) {}

ErrorPtr FdComm::readAppend(std::string& text, size_t maxBytes) {
  size_t n = bytesReady();
  if (maxBytes > 0 && maxBytes < n) n = maxBytes;
  if (n == 0) return ErrorPtr();
  size_t old = text.size();
  text.resize(old + n);
  Result<size_t> got = receiveBytes(n, &text[old]);
  text.resize(old + got.valueOr(0));
  return got.error();
}

bool FdComm::fdEventHandler(int fd, int pollFlags) {
  FdCommPtr keepAlive(this); // handlers may drop the last outside reference
  if ((pollFlags & POLLIN) && dataHandler_) {
    // POLLIN with nothing to read is how a closed pipe or socket shows its end.
    if (bytesReady() > 0) {
      // Runs a copy, because the handler may replace or clear dataHandler_ while it is still
      // executing, as the collector does on a read error.
      FdDataHandler handler = dataHandler_;
      handler(ErrorPtr());
    } else {
      handleFdTrouble(fd, pollFlags);
      return true;
    }
  }
  if (pollFlags & POLLHUP)
    handleFdTrouble(fd, pollFlags);
  else if (pollFlags & POLLERR)
    handleFdTrouble(fd, pollFlags);
  return true;
}

// ---- FdStringCollector

FdStringCollector::FdStringCollector(MainLoop& loop) : FdComm(loop) {
  setDataHandler([this](ErrorPtr error) {
    if (!Error::isOK(error)) {
      ended_ = true;
    } else if (!Error::isOK(readAppend(collected))) {
      // A pipe that cannot be read has ended: left watched, it would be reported again at once.
      handleFdTrouble(fd(), POLLERR);
    }
  });
}

void FdStringCollector::collectToEnd(FdDataHandler completion) {
  completion_ = std::move(completion);
  if (ended_ && completion_) {
    // Moved out and cleared before the call, so it runs once and may itself set a new completion.
    FdDataHandler c = std::move(completion_);
    completion_ = nullptr;
    c(ErrorPtr());
  }
}

void FdStringCollector::dropHandlers() {
  completion_ = nullptr;
  FdComm::dropHandlers();
}

void FdStringCollector::handleFdTrouble(int, int pollFlags) {
  if (!(pollFlags & (POLLIN | POLLERR | POLLHUP))) return;
  // Without a data handler POLLIN is no longer watched, so the ended input does not wake the loop
  // again.
  setDataHandler(FdDataHandler());
  bool wasEnded = ended_;
  ended_ = true;
  // Trouble can be reported more than once; only the first report calls the completion.
  if (!wasEnded && completion_) {
    FdDataHandler c = std::move(completion_);
    completion_ = nullptr;
    c(ErrorPtr());
  }
}

} // namespace qz7
