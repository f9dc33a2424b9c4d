// SPDX-License-Identifier: ISC
// A worker thread that reports to the main loop with one-byte signals through a pipe.
#pragma once

#include "mainloop.hpp"

#include <pthread.h>

namespace qz7 {

enum : uint8_t {
  workerDone = 1,        ///< sent automatically after the routine returned
  workerStartFailed = 2, ///< pipe or thread could not be created
  workerCancelled = 3,   ///< delivered by cancel()
  workerUserSignal = 4,  ///< first code free for the routine's own signals
};

class ChildThreadWrapper : public QZ7Obj {
  friend class MainLoop;
  pthread_t thread_{};
  bool running_ = false;
  MainLoop& loop_;
  int workerSignalFd_ = -1;
  int mainSignalFd_ = -1;
  WorkerRoutine routine_;
  WorkerSignalHandler signalHandler_;
  ChildThreadWrapperPtr selfRef_;

  ChildThreadWrapper(MainLoop& loop, WorkerRoutine routine, WorkerSignalHandler handler);
  static void* threadBody(void* arg);
  bool signalPipeHandler(int pollFlags);
  void finishThread();
  void deliver(uint8_t signal);

public:
  ~ChildThreadWrapper() override;
  bool running() const { return running_; }
  /// Worker thread side: sends a code to the main thread.
  void signalParent(uint8_t signal);
  /// Main thread side: stops a running worker and delivers workerCancelled. With `interrupt`
  /// false the thread is not cancelled but only joined: for routines that were told to stop by
  /// their own means (a thread inside a library such as libcurl must not be cancelled midway).
  void cancel(bool interrupt = true);
};

} // namespace qz7
