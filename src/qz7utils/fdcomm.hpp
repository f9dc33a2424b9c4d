// SPDX-License-Identifier: ISC
// A descriptor watched by the main loop, with data and trouble handlers.
#pragma once

#include "mainloop.hpp"
#include "result.hpp"

#include <string>

namespace qz7 {

QZ7_DECLARE_PTR(FdComm);

using FdDataHandler = std::function<void(ErrorPtr error)>;

class FdComm : public QZ7Obj {
protected:
  int dataFd_ = -1;
  MainLoop& loop_;
  FdDataHandler dataHandler_;

public:
  explicit FdComm(MainLoop& loop);
  /// Stops watching; does not close the descriptor.
  ~FdComm() override;

  int fd() const { return dataFd_; }
  void attachFd(int fd);
  void detachAndClose();
  void setNonBlocking(int fd = -1);
  size_t bytesReady();
  void setDataHandler(FdDataHandler handler);

  /// The bytes written (0 without a descriptor), or the write's error.
  virtual Result<size_t> transmitBytes(size_t count, const void* bytes);
  /// The bytes read (0 without a descriptor and when none are ready), or the read's error.
  virtual Result<size_t> receiveBytes(size_t maxBytes, void* buffer);
  virtual void dropHandlers();
  /// End of input, hang-up or error on the descriptor.
  virtual void handleFdTrouble(int fd, int pollFlags);

  /// Appends up to the ready bytes (a positive `maxBytes` limits them).
  ErrorPtr readAppend(std::string& text, size_t maxBytes = 0);

protected:
  bool fdEventHandler(int fd, int pollFlags);
};

/// Reads everything arriving on its descriptor until the input ends.
class FdStringCollector : public FdComm {
  bool ended_ = false;
  FdDataHandler completion_;

public:
  std::string collected;

  explicit FdStringCollector(MainLoop& loop);
  /// Calls `completion` once the input has ended (at once if it already has).
  void collectToEnd(FdDataHandler completion);
  bool ended() const { return ended_; }
  void dropHandlers() override;
  void handleFdTrouble(int fd, int pollFlags) override;
};

} // namespace qz7
