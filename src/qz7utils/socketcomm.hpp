// SPDX-License-Identifier: ISC
// Network and local sockets on the main loop: non-blocking client connects over all resolved
// addresses, and datagram sockets. (No server side: the tool only ever asks.)
#pragma once

#include "fdcomm.hpp"

#include <string>
#include <sys/socket.h>
#include <vector>

namespace qz7 {

QZ7_DECLARE_PTR(SocketComm);

class SocketCommError : public Error {
public:
  enum : long {
    OK = 0,
    missingHost = 1,
    badFamily = 2,
    lookupFailed = 3,
    connectFailed = 4,
    peerHangup = 5,
    closedLocally = 6,
  };
  using Error::Error;
  static constexpr const char* domainName = "SocketComm";
  const char* domain() const override { return domainName; }
  static ErrorPtr withText(long code, const char* format, ...) QZ7_PRINTF(2, 3);
};

/// Called with the socket and an empty error when it is ready, or with the error that ended it.
using SocketStatusHandler = std::function<void(SocketCommPtr socket, ErrorPtr error)>;
class SocketComm : public FdComm {
  struct Address {
    int family;
    int socketType;
    int protocol;
    struct sockaddr_storage addr;
    socklen_t addrLen;
  };

  // endpoint
  std::string host_;
  std::string service_;
  int protocolFamily_ = 0; // PF_UNSPEC
  int socketType_ = SOCK_STREAM;
  int protocol_ = 0;
  std::string interfaceName_;
  bool datagramMode_ = false;
  bool broadcastEnabled_ = false;
  bool datagramConnected_ = false; // a client's datagram socket takes datagrams of its peer only
  bool clearHandlersOnClose_ = false;

  // state
  int connectionFd_ = -1;
  std::vector<Address> addresses_;
  size_t cursor_ = 0; // == addresses_.size(): nothing left to try
  struct sockaddr_storage peerAddr_;
  socklen_t peerAddrLen_ = 0;
  bool opening_ = false;
  bool isOpen_ = false;
  bool tearingDown_ = false;
  SocketStatusHandler statusHandler_;

public:
  explicit SocketComm(MainLoop& loop);
  ~SocketComm() override;

  /// Closes first. "[addr]" selects IPv6; "addr%iface" gives the IPv6 scope unless an interface is passed.
  void setEndpoint(const char* host, const char* service, int socketType = SOCK_STREAM, int protocolFamily = 0,
                   int protocol = 0, const char* interfaceName = nullptr);
  void setStatusHandler(SocketStatusHandler handler) { statusHandler_ = std::move(handler); }
  /// SO_BROADCAST for the next open of a datagram socket; cleared again by teardown.
  void enableBroadcast(bool on) { broadcastEnabled_ = on; }
  void setClearHandlersOnClose(bool on) { clearHandlersOnClose_ = on; }

  /// Starts connecting. Errors found at once are returned and reported.
  ErrorPtr open();
  /// When open: reports closedLocally and tears down. A connect in progress is abandoned without a report.
  void close();

  const std::string& host() const { return host_; }
  const std::string& service() const { return service_; }
  const std::string& interfaceName() const { return interfaceName_; }
  int protocolFamily() const { return protocolFamily_; }
  int socketType() const { return socketType_; }
  bool datagramMode() const { return datagramMode_; }
  bool broadcastEnabled() const { return broadcastEnabled_; }
  bool isOpen() const { return isOpen_; }
  bool isOpening() const { return opening_; }
  int connectionFd() const { return connectionFd_; }

  Result<size_t> transmitBytes(size_t count, const void* bytes) override;
  Result<size_t> receiveBytes(size_t maxBytes, void* buffer) override;
  void dropHandlers() override;
  void handleFdTrouble(int fd, int pollFlags) override;

private:
  SocketCommPtr keepAlive();
  void report(ErrorPtr error);
  void addLocalAddress();
  ErrorPtr resolveAddresses();
  ErrorPtr tryNextAddress();
  ErrorPtr startOnAddress(int fd, const Address& a);
  bool connectProgressHandler(int fd, int pollFlags);
  ErrorPtr socketError(int fd);
  void releaseAddresses();
  /// `forNextAttempt`: the connection is not over yet, so the handlers stay.
  void teardown(bool forNextAttempt = false);
};

} // namespace qz7
