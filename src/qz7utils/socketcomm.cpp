// SPDX-License-Identifier: ISC
#include "socketcomm.hpp"

#include "logger.hpp"
#include "strings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

namespace qz7 {

ErrorPtr SocketCommError::withText(long code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ErrorPtr e(new SocketCommError(code, stringFormatV(format, args)));
  va_end(args);
  return e;
}

SocketComm::SocketComm(MainLoop& loop) : FdComm(loop) {
  memset(&peerAddr_, 0, sizeof peerAddr_);
}

// The count already holds the destroying marker here, so keepAlive() gives an empty handle inside
// teardown(). Watches capture a bare this, so they must be gone before the object is.
SocketComm::~SocketComm() {
  if (!tearingDown_) teardown();
  // Released from inside a teardown's own report: the descriptor is still ours to close.
  if (connectionFd_ >= 0) {
    loop_.unwatchFd(connectionFd_);
    if (connectionFd_ != dataFd_) ::close(connectionFd_);
    connectionFd_ = -1;
  }
  releaseAddresses();
}

// With a count of 0, a temporary handle would raise it to 1, and its release would find 1 and
// delete the object in the middle of a method. Callers must therefore cope with an empty handle.
SocketCommPtr SocketComm::keepAlive() {
  // An object that no handle owns yet (or one being destroyed) must not be released by this reference.
  return SocketCommPtr(refCount() > 0 ? this : nullptr);
}

// tryNextAddress(), connectProgressHandler() and adoptAcceptedSocket() pass an empty error for a
// socket that is now open; close() passes closedLocally. The handler receives an empty handle when
// nothing owns the object yet.
void SocketComm::report(ErrorPtr error) {
  SocketCommPtr self = keepAlive(); // the handler may drop the last outside reference
  if (!statusHandler_) return;
  SocketStatusHandler handler = statusHandler_; // it may also replace itself
  handler(self, error);
}

void SocketComm::setEndpoint(const char* host, const char* service, int socketType, int protocolFamily, int protocol,
                             const char* interfaceName) {
  close();
  host_ = nonNull(host);
  service_ = nonNull(service);
  socketType_ = socketType;
  protocolFamily_ = protocolFamily;
  protocol_ = protocol;
  interfaceName_ = nonNull(interfaceName);
  datagramMode_ = socketType == SOCK_DGRAM;
  if (!host_.empty() && host_[0] == '[') {
    host_.erase(0, 1);
    size_t e = host_.find(']');
    if (e != std::string::npos) host_.erase(e, 1);
    protocolFamily_ = PF_INET6;
  }
  if (interfaceName_.empty()) {
    size_t p = host_.find('%');
    if (p != std::string::npos) {
      interfaceName_ = host_.substr(p + 1);
      host_.erase(p);
    }
  }
}

// clear() alone would keep the vector's storage for the life of the connection. The cursor goes
// back with the list, as an index is only meaningful for the list it was counted on.
void SocketComm::releaseAddresses() {
  addresses_.clear();
  addresses_.shrink_to_fit();
  cursor_ = 0;
}

// A local socket's one address: the service is its path.
void SocketComm::addLocalAddress() {
  Address a;
  memset(&a, 0, sizeof a);
  a.family = PF_LOCAL;
  a.socketType = socketType_;
  a.protocol = protocol_;
  struct sockaddr_un* un = reinterpret_cast<struct sockaddr_un*>(&a.addr);
  un->sun_family = AF_LOCAL;
  // At most one byte less than the field is copied, so the zero left by the memset ends the path.
  strncpy(un->sun_path, service_.c_str(), sizeof(un->sun_path) - 1);
  a.addrLen = sizeof(struct sockaddr_un);
  addresses_.push_back(a);
}

// Every address the resolver gives for host and service, in its order.
ErrorPtr SocketComm::resolveAddresses() {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = 0;
  hints.ai_family = protocolFamily_;
  hints.ai_socktype = socketType_;
  hints.ai_protocol = protocol_;
  struct addrinfo* result = nullptr;
  int rc = getaddrinfo(host_.empty() ? nullptr : host_.c_str(), service_.empty() ? nullptr : service_.c_str(), &hints,
                       &result);
  if (rc != 0)
    return SocketCommError::withText(SocketCommError::lookupFailed, "host '%s', service '%s': error %d: %s",
                                     host_.c_str(), service_.c_str(), rc, gai_strerror(rc));
  for (struct addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (!ai->ai_addr || ai->ai_addrlen > sizeof(struct sockaddr_storage)) continue;
    Address a;
    memset(&a, 0, sizeof a);
    a.family = ai->ai_family;
    a.socketType = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.addrLen = ai->ai_addrlen;
    addresses_.push_back(a);
  }
  freeaddrinfo(result);
  // A link-local IPv6 address needs the interface it is reached on.
  if (!addresses_.empty() && addresses_[0].family == AF_INET6 && !interfaceName_.empty()) {
    unsigned index = if_nametoindex(interfaceName_.c_str());
    if (index == 0) {
      releaseAddresses();
      return SocketCommError::withText(SocketCommError::lookupFailed, "scope id '%s': error %d: %s",
                                       interfaceName_.c_str(), 0, gai_strerror(0));
    }
    reinterpret_cast<struct sockaddr_in6*>(&addresses_[0].addr)->sin6_scope_id = index;
  }
  return ErrorPtr();
}

ErrorPtr SocketComm::open() {
  if (isOpen_ || opening_) return ErrorPtr();
  SocketCommPtr self = keepAlive();
  releaseAddresses();
  ErrorPtr err;
  if (protocolFamily_ == PF_UNSPEC && service_.size() > 1 && service_[0] == '/') protocolFamily_ = PF_LOCAL;
  if (protocolFamily_ == PF_LOCAL) {
    LOG(LOG_DEBUG, "Initiating local socket %s connection", service_.c_str());
    host_ = "local";
    addLocalAddress();
  } else if (!host_.empty() || datagramMode_) {
    err = resolveAddresses();
  } else {
    err = SocketCommError::withText(SocketCommError::missingHost, "Missing host name or address");
  }
  if (Error::isOK(err)) {
    cursor_ = 0;
    LOG(LOG_DEBUG, "Initializing socket for connection to %s port %s", host_.c_str(), service_.c_str());
    err = tryNextAddress();
  }
  if (!Error::isOK(err) && statusHandler_) report(err);
  return err;
}

// Starts using `a` on the fresh socket `fd`: a datagram socket is ready at once (its peer is
// remembered), a stream socket starts connecting.
ErrorPtr SocketComm::startOnAddress(int fd, const Address& a) {
  if (!datagramMode_) {
    LOG(LOG_DEBUG, "- Attempting connection with address family = %d, protocol = %d, addrlen=%d/sizeof=%zu", a.family,
        a.protocol, static_cast<int>(a.addrLen), sizeof(struct sockaddr));
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&a.addr), a.addrLen) == 0 || errno == EINPROGRESS)
      return ErrorPtr();
    return SysError::fromErrno("Cannot connect: ");
  }
  if (broadcastEnabled_) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0)
      return SysError::fromErrno("Cannot setsockopt(SO_BROADCAST): ");
  }
  memcpy(&peerAddr_, &a.addr, a.addrLen);
  peerAddrLen_ = a.addrLen;
  // A client asks one peer: the kernel then passes on only what comes from that address and
  // port, and a datagram from anyone else never reaches us. A broadcast gets its answers from others.
  datagramConnected_ = !broadcastEnabled_;
  if (datagramConnected_ && connect(fd, reinterpret_cast<const struct sockaddr*>(&a.addr), a.addrLen) < 0)
    return SysError::fromErrno("Cannot connect: ");
  return ErrorPtr();
}

ErrorPtr SocketComm::tryNextAddress() {
  teardown(true);
  ErrorPtr err;
  int fd = -1;
  // The addresses in order until one takes; the rest stay for the next attempt.
  while (fd < 0 && cursor_ < addresses_.size()) {
    const Address& a = addresses_[cursor_++];
    fd = socket(a.family, a.socketType, a.protocol);
    if (fd < 0) {
      err = SysError::fromErrno("Cannot create client socket: ");
      continue;
    }
    setNonBlocking(fd);
    err = startOnAddress(fd, a);
    if (!Error::isOK(err)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    if (Error::isOK(err))
      err = SocketCommError::withText(SocketCommError::connectFailed, "No connection could be established");
    LOG(LOG_DEBUG, "Cannot initiate connection to %s port %s - %s", host_.c_str(), service_.c_str(),
        err->descriptionText());
    releaseAddresses();
    return err;
  }
  connectionFd_ = fd;
  if (datagramMode_) {
    LOG(LOG_DEBUG, "Connectionless socket ready for address family = %d, protocol = %d", protocolFamily_, protocol_);
    isOpen_ = true;
    opening_ = false;
    releaseAddresses();
    attachFd(fd);
    report(ErrorPtr());
  } else {
    opening_ = true;
    loop_.watchFd(fd, POLLOUT, [this](int f, int flags) { return connectProgressHandler(f, flags); });
  }
  return ErrorPtr();
}

bool SocketComm::connectProgressHandler(int fd, int pollFlags) {
  SocketCommPtr self = keepAlive();
  ErrorPtr err;
  if ((pollFlags & POLLOUT) && opening_)
    err = socketError(fd);
  else if (pollFlags & POLLHUP)
    err =
        SocketCommError::withText(SocketCommError::peerHangup, "Connection HUP while opening (= connection rejected)");
  else if (pollFlags & POLLERR)
    err = socketError(fd);
  if (Error::isOK(err)) {
    opening_ = false;
    isOpen_ = true;
    releaseAddresses();
    LOG(LOG_DEBUG, "Connection to %s:%s established", host_.c_str(), service_.c_str());
    // Attached (replacing the connect watch) before the report, so the handler can send at once.
    attachFd(connectionFd_);
    report(ErrorPtr());
  } else {
    LOG(LOG_DEBUG, "- Connection attempt failed: %s", err->descriptionText());
    err = tryNextAddress();
    if (!Error::isOK(err)) {
      LOG(LOG_WARNING, "Connection to %s port %s failed: %s", host_.c_str(), service_.c_str(), err->descriptionText());
      report(err);
      // unless the handler has started a new attempt already
      if (!opening_ && !isOpen_) {
        releaseAddresses();
        teardown();
      }
    }
  }
  return true;
}

// Reading SO_ERROR also clears it, so the status can be fetched only once for an event.
ErrorPtr SocketComm::socketError(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) < 0)
    return SysError::fromErrno("Cant get socket error status: ");
  return SysError::fromCode(value, "Socket Error status: ");
}

void SocketComm::handleFdTrouble(int fd, int pollFlags) {
  if (tearingDown_) return;
  SocketCommPtr self = keepAlive();
  if (datagramMode_ && !(pollFlags & POLLHUP)) {
    // Neither ends a datagram socket: an empty datagram (dropped here, or it would be reported
    // again and again) nor an ICMP error of an earlier send (as if that datagram was lost).
    if (pollFlags & POLLIN) {
      char none;
      recv(fd, &none, 0, MSG_DONTWAIT);
      LOG(LOG_DEBUG, "Empty datagram from %s:%s dropped", host_.c_str(), service_.c_str());
    } else if (pollFlags & POLLERR) {
      LOG(LOG_DEBUG, "Datagram socket to %s:%s: %s", host_.c_str(), service_.c_str(),
          Error::textOf(socketError(fd)).c_str());
    }
    return;
  }
  ErrorPtr err;
  if (pollFlags & POLLHUP) {
    err = SocketCommError::withText(SocketCommError::peerHangup, "Connection closed (HUP)");
  } else if (pollFlags & POLLIN) {
    // readable with nothing to read: an orderly shutdown, or a zero-length datagram
    err = socketError(fd);
    if (Error::isOK(err))
      err = SocketCommError::withText(SocketCommError::peerHangup,
                                      "Connection closed (POLLIN but no data -> interpreted as HUP)");
  } else if (pollFlags & POLLERR) {
    err = socketError(fd);
    LOG(LOG_WARNING, "Connection to %s:%s reported error: %s", host_.c_str(), service_.c_str(),
        Error::textOf(err).c_str());
  } else {
    return;
  }
  // a close() from the handler must not add a second report; teardown follows anyway
  tearingDown_ = true;
  report(err);
  teardown();
}

void SocketComm::close() {
  if (tearingDown_) return;
  if (opening_) {
    // a connect still in progress ends without a report
    teardown();
    return;
  }
  if (!isOpen_) return;
  SocketCommPtr self = keepAlive();
  // Set before the report so that a close() from within the handler returns at once. teardown()
  // clears it again.
  tearingDown_ = true;
  LOG(LOG_DEBUG, "Connection with %s:%s explicitly closing", host_.c_str(), service_.c_str());
  report(SocketCommError::withText(SocketCommError::closedLocally, "Connection closed"));
  teardown();
}

void SocketComm::teardown(bool forNextAttempt) {
  tearingDown_ = true;
  if (isOpen_ || opening_) {
    int dfd = dataFd_;
    detachAndClose();
    if (connectionFd_ >= 0 && connectionFd_ != dfd) {
      loop_.unwatchFd(connectionFd_);
      ::close(connectionFd_);
    }
    connectionFd_ = -1;
    isOpen_ = false;
    opening_ = false;
    broadcastEnabled_ = false;
  }
  peerAddrLen_ = 0;
  if (clearHandlersOnClose_ && !forNextAttempt) dropHandlers();
  tearingDown_ = false;
}

void SocketComm::dropHandlers() {
  statusHandler_ = nullptr;
  FdComm::dropHandlers();
}

// ---- data transfer

Result<size_t> SocketComm::transmitBytes(size_t count, const void* bytes) {
  if (dataFd_ < 0) return size_t(0);
  if (!datagramMode_) {
    // send() rather than write(): a peer that has gone must give EPIPE, not a SIGPIPE that ends the program
    ssize_t n = send(dataFd_, bytes, count, MSG_NOSIGNAL);
    if (n < 0) return SysError::fromErrno("FdComm::transmitBytes: ");
    return static_cast<size_t>(n);
  }
  ssize_t n = datagramConnected_ ? send(dataFd_, bytes, count, MSG_NOSIGNAL)
                                 : sendto(dataFd_, bytes, count, 0,
                                          reinterpret_cast<const struct sockaddr*>(&peerAddr_), peerAddrLen_);
  if (n < 0) return SysError::fromErrno("SocketComm::transmitBytes (connectionless): ");
  return static_cast<size_t>(n);
}

Result<size_t> SocketComm::receiveBytes(size_t maxBytes, void* buffer) {
  if (!datagramMode_) return FdComm::receiveBytes(maxBytes, buffer);
  if (dataFd_ < 0 || maxBytes == 0) return size_t(0);
  struct sockaddr_storage from;
  socklen_t fromLen = sizeof from;
  // one datagram per call; what does not fit is dropped by the kernel
  ssize_t n = recvfrom(dataFd_, buffer, maxBytes, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError::fromErrno("SocketComm::receiveBytes: ");
    return size_t(0);
  }
  return static_cast<size_t>(n);
}

} // namespace qz7
