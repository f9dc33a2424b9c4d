// SPDX-License-Identifier: ISC
#include "childthread.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qz7 {

ChildThreadWrapper::ChildThreadWrapper(MainLoop& loop, WorkerRoutine routine, WorkerSignalHandler handler)
    : loop_(loop), routine_(std::move(routine)), signalHandler_(std::move(handler)) {}

ChildThreadWrapper::~ChildThreadWrapper() {
  cancel();
}

ChildThreadWrapperPtr MainLoop::startWorker(WorkerRoutine routine, WorkerSignalHandler signalHandler) {
  ChildThreadWrapperPtr w(new ChildThreadWrapper(*this, std::move(routine), std::move(signalHandler)));
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    w->deliver(workerStartFailed);
    return w;
  }
  w->mainSignalFd_ = fds[0];
  w->workerSignalFd_ = fds[1];
  ChildThreadWrapper* raw = w.get();
  // A raw pointer is enough: finishThread() removes this watch before the self reference goes.
  watchFd(fds[0], POLLIN, [raw](int, int flags) { return raw->signalPipeHandler(flags); });
  w->running_ = true;
  if (pthread_create(&w->thread_, nullptr, &ChildThreadWrapper::threadBody, raw) != 0) {
    // Undone by hand, since finishThread() would join a thread that does not exist.
    w->running_ = false;
    unwatchFd(fds[0]);
    close(fds[0]);
    close(fds[1]);
    w->mainSignalFd_ = w->workerSignalFd_ = -1;
    w->deliver(workerStartFailed);
    return w;
  }
  w->selfRef_ = w;
  return w;
}

void* ChildThreadWrapper::threadBody(void* arg) {
  auto* self = static_cast<ChildThreadWrapper*>(arg);
  self->routine_(*self);
  self->signalParent(workerDone);
  return nullptr;
}

void ChildThreadWrapper::signalParent(uint8_t signal) {
  if (workerSignalFd_ < 0) return;
  while (write(workerSignalFd_, &signal, 1) < 0 && errno == EINTR) {
  }
}

void ChildThreadWrapper::finishThread() {
  // Join first: the worker may write to the pipe until it ends. This blocks the caller until then.
  pthread_join(thread_, nullptr);
  running_ = false;
  if (mainSignalFd_ >= 0) {
    loop_.unwatchFd(mainSignalFd_);
    close(mainSignalFd_);
  }
  if (workerSignalFd_ >= 0) close(workerSignalFd_);
  mainSignalFd_ = workerSignalFd_ = -1;
}

void ChildThreadWrapper::deliver(uint8_t signal) {
  ChildThreadWrapperPtr keepAlive(this); // dropping the self reference must not end us mid-call
  if (signalHandler_) {
    MLTime t0 = MainLoop::monotonicNow();
    WorkerSignalHandler handler = signalHandler_;
    handler(*this, signal);
    loop_.threadSignalHandlerTime_ += MainLoop::monotonicNow() - t0;
  }
  if (signal == workerDone || signal == workerStartFailed || signal == workerCancelled) selfRef_.reset();
}

bool ChildThreadWrapper::signalPipeHandler(int pollFlags) {
  uint8_t code;
  if (pollFlags & POLLIN) {
    if (read(mainSignalFd_, &code, 1) != 1 || code == 0) return false;
    // Joined before delivery, so the handler already sees running() as false.
    if (code == workerDone) finishThread();
  } else if (pollFlags & POLLHUP) {
    finishThread();
    code = workerDone;
  } else {
    return false;
  }
  deliver(code);
  return true;
}

void ChildThreadWrapper::cancel(bool interrupt) {
  if (!running_) return;
  if (interrupt) pthread_cancel(thread_);
  // Closing the pipe discards unread codes, even a workerDone; the handler gets workerCancelled
  // instead.
  finishThread();
  deliver(workerCancelled);
}

} // namespace qz7
