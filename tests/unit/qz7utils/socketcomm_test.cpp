// SPDX-License-Identifier: ISC
#include "socketcomm.hpp"

#include "files.hpp"
#include "logcapture.hpp"
#include "logger.hpp"
#include "strings.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qz7;
using testlog::LogCapture;
using testlog::logged;

namespace {

// The bytes a transfer moved; its error, if it failed, goes to `error` (which keeps an earlier one).
size_t counted(const Result<size_t>& moved, ErrorPtr& error) {
  // A failure yields 0 bytes, just as "nothing to read" does; only the error tells them apart.
  if (!moved) error = moved.error();
  return moved.valueOr(0);
}

/// Collects what a status handler was told.
struct StatusLog {
  std::vector<ErrorPtr> reports;
  SocketStatusHandler handler() {
    // The handler writes into this object, so the log has to stay in place for as long as the
    // handler may be called.
    return [this](SocketCommPtr, ErrorPtr e) { reports.push_back(e); };
  }
  size_t count() const { return reports.size(); }
  // A report that did not come counts as not ok, instead of reading past the end.
  bool ok(size_t i) const { return i < reports.size() && Error::isOK(reports[i]); }
  std::string text(size_t i) const { return i < reports.size() ? Error::textOf(reports[i]) : "<no report>"; }
};

/// One step of a scenario: wait until `until` holds, then do `then`.
struct Step {
  const char* what;
  // An empty condition counts as fulfilled, and an empty action is skipped.
  std::function<bool()> until;
  std::function<void()> then;
};

/// Runs the steps inside one run of the loop (the loop forgets its watches when a run ends).
/// Returns "" when all steps were reached, else the name of the step that never came.
std::string runSteps(std::vector<Step> steps, MLTime limit = 10 * Second) {
  MainLoop& loop = MainLoop::current();
  // The index of the step being waited for; when it reaches the number of steps, the scenario is
  // complete.
  size_t next = 0;
  loop.scheduleIn(
      [&](MLTimer& t, MLTime) {
        // Goes through as many steps as already hold in one tick. When one does not hold yet, the
        // timer tries again 1 ms later, so the sockets get their turn in between.
        while (next < steps.size() && (!steps[next].until || steps[next].until())) {
          if (steps[next].then) steps[next].then();
          next++;
        }
        if (next == steps.size())
          loop.terminate(0);
        else
          loop.repeatTimer(t, MilliSecond, 0, restartFromNow);
      },
      0);
  // The time limit ends a scenario that hangs. Its code 1 is not looked at: the step index tells
  // how far it came.
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(1); }, limit);
  // Both timers refer to this function's locals. The run discards what is pending when it ends, so
  // no handler is left to use them after the return.
  loop.run(true);
  return next == steps.size() ? std::string() : std::string(steps[next].what);
}

/// A loopback port nobody listens on right now.
int freePort(int type = SOCK_STREAM, int family = AF_INET) {
  int fd = socket(family, type, 0);
  struct sockaddr_storage ss;
  // The port stays 0, which makes bind() choose a free one; getsockname() then tells which.
  memset(&ss, 0, sizeof ss);
  socklen_t len;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    len = sizeof *in6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // Closing the socket gives the port back, so the number is free only until somebody else binds
  // it.
  close(fd);
  return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                           : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool descriptorIsOpen(int fd) {
  // F_GETFD fails on a closed number. The system may hand the same number out again, so ask before
  // opening anything else.
  return fd >= 0 && fcntl(fd, F_GETFD) >= 0;
}

/// A UDP socket on 127.0.0.1 that answers every datagram with the same bytes, watched by the loop.
struct UdpEcho {
  int fd = -1;
  int port = 0;
  std::string lastFrom; // last sender, for sending to it unasked
  struct sockaddr_storage from;
  // Belongs to the address in `from`: receive() and the watch fill both, and answer() sends to
  // them, so something must have been received first.
  socklen_t fromLen = 0;
  UdpEcho() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    // Port 0 lets the system choose; the number is read back for the tests to use as service.
    bind(fd, reinterpret_cast<sockaddr*>(&in), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    port = ntohs(in.sin_port);
  }
  /// Takes one datagram and remembers its sender.
  ssize_t receive(char* buf, size_t size) {
    // recvfrom() reads this as the room available and overwrites it with the length used, so it
    // must be set again before each call.
    fromLen = sizeof from;
    return recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  }
  /// Sends to the last sender.
  bool answer(const std::string& bytes) {
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen) ==
           static_cast<ssize_t>(bytes.size());
  }
  // For tests that run the loop. Those that call receive() and answer() themselves leave the watch
  // out, as it would take the datagrams first.
  void watch() {
    MainLoop::current().watchFd(fd, POLLIN, [this](int, int) {
      char buf[2048];
      fromLen = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // Zero is a valid length here: an empty datagram is answered with an empty one.
      if (n >= 0) sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      return true;
    });
  }
  ~UdpEcho() {
    // The watch goes before the descriptor is closed, so the loop is not left watching a number
    // that may come to mean something else.
    MainLoop::current().unwatchFd(fd);
    close(fd);
  }
};

/// Sends a datagram from a fresh socket to the local port of `target` (which must have sent already).
bool sendDatagramTo(int target, const std::string& bytes) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(target, reinterpret_cast<sockaddr*>(&ss), &len) < 0 || ss.ss_family != AF_INET) return false;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  // Port 0 means that the target has not been bound yet, so nothing could reach it.
  if (in->sin_port == 0) return false;
  // The target's own address may be the wildcard, which is no destination to rely on; loopback is
  // where these sockets can be reached.
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A new socket sends from a port of its own, so to the target the datagram comes from a stranger
  // and not from its peer.
  int fd = socket(ss.ss_family, SOCK_DGRAM, 0);
  ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

class TempDir {
public:
  std::string path;
  TempDir() {
    // mkdtemp() replaces the X characters in place, so the template has to be a writable array. If
    // it fails the path stays empty and the destructor does nothing.
    char t[] = "/tmp/qz7sockXXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    if (path.empty()) return;
    if (DIR* d = opendir(path.c_str())) {
      // rmdir() removes only an empty directory, so the entries go first. unlink() does not take
      // directories: put only files and sockets in here.
      while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((path + "/" + e->d_name).c_str());
      }
      closedir(d);
    }
    rmdir(path.c_str());
  }
};

/// A listening stream socket of the test's own (plain POSIX, watched by the loop): the peer the
/// client connects to. It keeps each accepted descriptor, or closes it at once when refusing.
struct Listener {
  int fd = -1;
  bool refuse = false;
  std::vector<int> accepted;
  /// On a local socket's path.
  explicit Listener(const std::string& path) {
    sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_LOCAL;
    // One byte less than the field, which was zeroed before, so the path stays terminated; a
    // longer one is cut.
    strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
    start(AF_LOCAL, reinterpret_cast<sockaddr*>(&un), sizeof un);
  }
  /// On 127.0.0.1 and `port`.
  explicit Listener(int port) {
    sockaddr_in in;
    memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    start(AF_INET, reinterpret_cast<sockaddr*>(&in), sizeof in);
  }
  bool listening() const { return fd >= 0; }
  /// What has arrived on the first accepted connection so far.
  std::string received() {
    char buf[256];
    // MSG_DONTWAIT keeps a step's condition from blocking the loop that has to deliver the data.
    // Without a connection the result is -1, the same as nothing new.
    ssize_t n = accepted.empty() ? -1 : recv(accepted[0], buf, sizeof buf, MSG_DONTWAIT);
    // The bytes are collected over the calls, so a condition can compare the whole text even if it
    // arrives in pieces.
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0) peerClosed = true;
    return got;
  }
  // Set by received() when it reads the end of the stream, so it changes only if that is called.
  bool peerClosed = false;
  void closeAccepted() {
    for (int c : accepted)
      close(c);
    accepted.clear();
  }
  ~Listener() {
    closeAccepted();
    if (fd < 0) return;
    MainLoop::current().unwatchFd(fd);
    close(fd);
  }

private:
  std::string got;
  // Shared by both constructors. Whichever call fails, the descriptor ends as -1, which is what
  // listening() tests.
  void start(int family, const sockaddr* sa, socklen_t len) {
    fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, sa, len) < 0 || listen(fd, 4) < 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    // Connections are accepted only while the loop runs, one for each call of the handler.
    MainLoop::current().watchFd(fd, POLLIN, [this](int, int) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      // With refuse set, the client still sees a completed connect, followed by the end of the
      // stream.
      if (c >= 0 && refuse)
        close(c);
      else if (c >= 0)
        accepted.push_back(c);
      return true;
    });
  }
};

/// A socket that records its destruction.
class TrackedSocket : public SocketComm {
  // A reference to the test's own flag, so it can still be read when the socket is gone; the flag
  // must outlive the socket.
  bool& destroyed_;

public:
  TrackedSocket(MainLoop& loop, bool& destroyed) : SocketComm(loop), destroyed_(destroyed) {}
  ~TrackedSocket() override { destroyed_ = true; }
};

} // namespace

// ---- endpoint parsing and errors found at once

TEST(SocketCommEndpoint, BracketsAndScopeSuffix) {
  struct Case {
    const char* host;
    const char* iface;
    int family;
    const char* wantHost;
    const char* wantIface;
    int wantFamily;
  } cases[] = {
      {"[fe80::1%eth0]", nullptr, 0, "fe80::1", "eth0", PF_INET6},
      {"[fe80::1%eth0]", "wlan0", 0, "fe80::1%eth0", "wlan0", PF_INET6}, // a given interface wins
      {"fe80::1%lo", nullptr, 0, "fe80::1", "lo", 0},                    // no bracket: family stays
      {"[::1]", nullptr, PF_INET, "::1", "", PF_INET6},
      {"[::1", nullptr, 0, "::1", "", PF_INET6},
      {"example.org", nullptr, PF_INET, "example.org", "", PF_INET},
      {nullptr, nullptr, 0, "", "", 0},
  };
  MainLoop& loop = MainLoop::current();
  for (const auto& c : cases) {
    SocketCommPtr s(new SocketComm(loop));
    // The first row shows the splitting: "[fe80::1%eth0]" loses its brackets, which sets the
    // family to PF_INET6, and the part behind % becomes the interface because none was given.
    s->setEndpoint(c.host, nullptr, SOCK_STREAM, c.family, 0, c.iface);
    // The trace needs a text, and one row has a null host.
    SCOPED_TRACE(c.host ? c.host : "(null)");
    EXPECT_EQ(s->host(), c.wantHost);
    EXPECT_EQ(s->interfaceName(), c.wantIface);
    EXPECT_EQ(s->protocolFamily(), c.wantFamily);
    // A null service is kept as an empty string.
    EXPECT_EQ(s->service(), "");
    EXPECT_FALSE(s->datagramMode());
  }
  SocketCommPtr d(new SocketComm(loop));
  d->setEndpoint("h", "123", SOCK_DGRAM);
  EXPECT_TRUE(d->datagramMode());
  EXPECT_EQ(d->socketType(), SOCK_DGRAM);
}

TEST(SocketCommOpen, FailuresFoundAtOnceAreReturnedAndReportedOnce) {
  // The resolver's own verdict on each query is what the error must carry.
  auto resolverSays = [](const char* host, const char* service, int type) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = type;
    struct addrinfo* r = nullptr;
    // Asking the same resolver with the same query keeps the expected text right on any system,
    // whatever code and wording it uses.
    int rc = getaddrinfo(host, service, &hints, &r);
    if (r) freeaddrinfo(r);
    return stringFormat("host '%s', service '%s': error %d: %s (SocketComm:3)", host, service, rc, gai_strerror(rc));
  };
  struct Case {
    const char* host;
    const char* service;
    int type;
    std::string want;
  } cases[] = {
      {"", "80", SOCK_STREAM, "Missing host name or address (SocketComm:1)"},
      {nullptr, "80", SOCK_STREAM, "Missing host name or address (SocketComm:1)"},
      {"nothing.invalid", "80", SOCK_STREAM, resolverSays("nothing.invalid", "80", SOCK_STREAM)},
      {"127.0.0.1", "no-such-service-qz7", SOCK_STREAM, resolverSays("127.0.0.1", "no-such-service-qz7", SOCK_STREAM)},
      {"127.0.0.1", "no-such-service-qz7", SOCK_DGRAM, resolverSays("127.0.0.1", "no-such-service-qz7", SOCK_DGRAM)},
      {"[::1%qz7nosuchif]", "80", SOCK_STREAM,
       stringFormat("scope id 'qz7nosuchif': error 0: %s (SocketComm:3)", gai_strerror(0))},
  };
  MainLoop& loop = MainLoop::current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SocketCommPtr s(new SocketComm(loop));
    StatusLog st;
    // Installed before open(), since these failures are reported while open() is still running.
    s->setStatusHandler(st.handler());
    s->setEndpoint(c.host, c.service, c.type);
    ErrorPtr e = s->open();
    EXPECT_EQ(Error::textOf(e), c.want);
    // Stops here if the count is wrong, as the next check reads the first report.
    ASSERT_EQ(st.count(), 1u);
    // Compares the handles, so a second error with the same text would not do.
    EXPECT_EQ(st.reports[0], e) << "the same error is reported";
    EXPECT_FALSE(s->isOpen());
    EXPECT_FALSE(s->isOpening());
    EXPECT_LT(s->fd(), 0);
  }
}

TEST(SocketCommClose, NotOpenDoesNothingOpenReportsOnce) {
  MainLoop& loop = MainLoop::current();
  SocketCommPtr s(new SocketComm(loop));
  StatusLog st;
  s->setStatusHandler(st.handler());
  s->close();
  s->setEndpoint("127.0.0.1", "9", SOCK_STREAM); // closes first: still nothing to report
  s->close();
  EXPECT_EQ(st.count(), 0u);

  // Only its bound port is needed here; nothing is sent.
  UdpEcho echo;
  s->setEndpoint("127.0.0.1", std::to_string(echo.port).c_str(), SOCK_DGRAM);
  ASSERT_TRUE(Error::isOK(s->open()));
  ASSERT_EQ(st.count(), 1u);
  // Remembered now, because after close() the socket no longer gives the number out.
  int fd = s->fd();
  ASSERT_TRUE(descriptorIsOpen(fd));
  s->close();
  ASSERT_EQ(st.count(), 2u);
  EXPECT_EQ(st.text(1), "Connection closed (SocketComm:6)");
  EXPECT_FALSE(s->isOpen());
  EXPECT_FALSE(descriptorIsOpen(fd));
  s->close();
  EXPECT_EQ(st.count(), 2u) << "a second close reports nothing";

  // a connect in progress ends silently, here and through setEndpoint
  for (bool viaSetEndpoint : {false, true}) {
    // Nobody listens on this port. The refusal would be noticed by the loop, which does not run in
    // this test, so the socket stays in the opening state.
    s->setEndpoint("127.0.0.1", std::to_string(freePort()).c_str());
    ASSERT_TRUE(Error::isOK(s->open()));
    ASSERT_TRUE(s->isOpening());
    // While connecting, the descriptor is available from connectionFd().
    int cfd = s->connectionFd();
    ASSERT_TRUE(descriptorIsOpen(cfd));
    if (viaSetEndpoint)
      s->setEndpoint("127.0.0.1", std::to_string(echo.port).c_str(), SOCK_DGRAM);
    else
      s->close();
    EXPECT_FALSE(s->isOpening());
    EXPECT_LT(s->connectionFd(), 0);
    EXPECT_FALSE(descriptorIsOpen(cfd));
    // Still the two reports from the datagram socket above: an attempt that is broken off adds
    // none.
    EXPECT_EQ(st.count(), 2u);
  }

  // setEndpoint on an open socket closes it with a report
  s->setEndpoint("127.0.0.1", std::to_string(echo.port).c_str(), SOCK_DGRAM);
  ASSERT_TRUE(Error::isOK(s->open()));
  ASSERT_EQ(st.count(), 3u);
  // Changing the endpoint of an open socket goes through the same closing as close(), with the
  // same report.
  s->setEndpoint("127.0.0.1", "9", SOCK_DGRAM);
  ASSERT_EQ(st.count(), 4u);
  EXPECT_EQ(st.text(3), "Connection closed (SocketComm:6)");
}

// ---- datagram sockets

TEST(SocketCommDatagram, ReadyInsideOpenAndRoundTrip) {
  MainLoop& loop = MainLoop::current();
  UdpEcho echo;
  echo.watch();
  SocketCommPtr s(new SocketComm(loop));
  // Raised just around open(); the status handler records it to show that the report came from
  // within that call.
  bool insideOpen = false;
  std::vector<bool> reportedInsideOpen;
  std::string received;
  ErrorPtr sendError;
  s->setStatusHandler([&](SocketCommPtr sock, ErrorPtr e) {
    reportedInsideOpen.push_back(insideOpen);
    // The closing at the end of the test comes through here too and must not send anything.
    if (!Error::isOK(e)) return;
    EXPECT_EQ(sock, s);
    SocketComm* raw = sock.get(); // a handle here would keep the socket alive through its own handler
    sock->setDataHandler([&received, raw](ErrorPtr) { EXPECT_TRUE(Error::isOK(raw->readAppend(received))); });
    // sent to the resolved address from within the handler, as a one-shot query does
    counted(sock->transmitBytes(5, "hello"), sendError);
  });
  LogCapture cap;
  s->setEndpoint("localhost", std::to_string(echo.port).c_str(), SOCK_DGRAM, PF_INET);
  insideOpen = true;
  ErrorPtr e = s->open();
  insideOpen = false;
  std::string log = cap.text();
  EXPECT_TRUE(Error::isOK(e));
  ASSERT_EQ(reportedInsideOpen.size(), 1u);
  EXPECT_TRUE(reportedInsideOpen[0]) << "a datagram socket is ready before open returns";
  EXPECT_TRUE(s->isOpen());
  EXPECT_TRUE(Error::isOK(sendError)) << Error::textOf(sendError);
  EXPECT_TRUE(logged(log, 'D', "Initializing socket for connection to localhost port " + std::to_string(echo.port)));
  EXPECT_TRUE(logged(log, 'D', "Connectionless socket ready for address family = 2, protocol = 0")) << log;

  // The greeting was sent inside open(), before any run. The answer needs the loop twice: for the
  // echo socket to return it and for the client's data handler to read it.
  EXPECT_EQ(runSteps({{"echo", [&] { return received == "hello"; }, nullptr}}), "");
  EXPECT_EQ(received, "hello");
  s->close();
}

TEST(SocketCommDatagram, ReceiveTakesOneDatagramTruncated) {
  MainLoop& loop = MainLoop::current();
  UdpEcho echo;
  SocketCommPtr s(new SocketComm(loop));
  s->setEndpoint("127.0.0.1", std::to_string(echo.port).c_str(), SOCK_DGRAM);
  ASSERT_TRUE(Error::isOK(s->open()));
  char buf[16];
  ErrorPtr err;
  ASSERT_EQ(counted(s->transmitBytes(1, "!"), err), 1u) << "gives the socket its local port";
  // Also remembers the client's address, without which answer() would have nowhere to send.
  ASSERT_EQ(echo.receive(buf, sizeof buf), 1);
  // Nothing has been sent back yet, so the call must return at once and not wait.
  EXPECT_EQ(counted(s->receiveBytes(sizeof buf, buf), err), 0u);
  EXPECT_TRUE(Error::isOK(err)) << "nothing to read is not an error";
  ASSERT_TRUE(echo.answer("0123456789"));
  ASSERT_TRUE(echo.answer("abc"));
  // The loop does not run in this test; poll() waits up to 5 s for each datagram instead.
  struct pollfd p = {s->fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  // The size of the first datagram only, not the 13 bytes of both together.
  EXPECT_EQ(s->bytesReady(), 10u);
  // Four of the ten bytes fit. The other six are dropped with the datagram, so the next call
  // starts at "abc".
  ASSERT_EQ(counted(s->receiveBytes(4, buf), err), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_EQ(counted(s->receiveBytes(sizeof buf, buf), err), 3u) << "the rest of the first datagram is gone";
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_TRUE(Error::isOK(err));
  // the peer address is where transmitBytes goes
  ASSERT_EQ(counted(s->transmitBytes(3, "xyz"), err), 3u);
  char in[8];
  ASSERT_EQ(recv(echo.fd, in, sizeof in, 0), 3);
  EXPECT_EQ(std::string(in, 3), "xyz");
  s->close();
}

TEST(SocketCommDatagram, AClientTakesDatagramsOfItsPeerOnlyAndNothingEndsIt) {
  MainLoop& loop = MainLoop::current();
  UdpEcho echo;
  SocketCommPtr s(new SocketComm(loop));
  StatusLog st;
  s->setStatusHandler(st.handler());
  std::string received;
  s->setDataHandler([&](ErrorPtr) { EXPECT_TRUE(Error::isOK(s->readAppend(received))); });
  s->setEndpoint("127.0.0.1", std::to_string(echo.port).c_str(), SOCK_DGRAM);
  ASSERT_TRUE(Error::isOK(s->open()));
  ErrorPtr err;
  ASSERT_EQ(counted(s->transmitBytes(1, "!"), err), 1u);
  char buf[16];
  ASSERT_EQ(echo.receive(buf, sizeof buf), 1);
  // Somebody else's datagram never arrives; an empty one of the peer's is dropped; neither ends it.
  ASSERT_TRUE(sendDatagramTo(s->fd(), "forged"));
  ASSERT_TRUE(echo.answer(""));
  ASSERT_TRUE(echo.answer("real"));
  EXPECT_EQ(runSteps({{"the peer's datagram", [&] { return !received.empty(); }, nullptr}}), "");
  EXPECT_EQ(received, "real");
  // The peer gone: the ICMP error of the next send ends nothing either.
  close(echo.fd);
  // The destructor would otherwise close the old number again, which could belong to another
  // descriptor by then.
  echo.fd = -1;
  // The send itself succeeds; that nobody has the port any more comes back afterwards as an ICMP
  // message.
  ASSERT_EQ(counted(s->transmitBytes(1, "?"), err), 1u);
  // Leaves time for that error to reach the socket, so it is already waiting when the loop starts.
  MainLoop::sleepFor(100 * MilliSecond);
  // The run has no event to wait for, since nothing is meant to happen, so it ends after a fixed
  // 200 ms.
  loop.scheduleIn([&loop](MLTimer&, MLTime) { loop.terminate(0); }, 200 * MilliSecond);
  loop.run(true);
  EXPECT_TRUE(s->isOpen());
  EXPECT_EQ(st.count(), 1u) << "only the opening was reported";
  s->close();
}

TEST(SocketCommDatagram, AZeroLengthDatagramEndsNothingAndTheBroadcastFlagIsReset) {
  MainLoop& loop = MainLoop::current();
  UdpEcho echo;
  SocketCommPtr s(new SocketComm(loop));
  StatusLog st;
  std::string received;
  bool openWhenReported = false;
  s->setStatusHandler([&](SocketCommPtr sock, ErrorPtr e) {
    st.reports.push_back(e);
    // Overwritten by each report, so at the end it holds the state during the closing one.
    openWhenReported = sock->isOpen();
    if (!Error::isOK(e)) sock->close(); // a usual reaction; it must not add a second report
  });
  s->setDataHandler([&](ErrorPtr) { EXPECT_TRUE(Error::isOK(s->readAppend(received))); });
  // Must be asked for before open(), which sets the option on the new descriptor.
  s->enableBroadcast(true);
  s->setEndpoint("127.0.0.1", std::to_string(echo.port).c_str(), SOCK_DGRAM);
  ASSERT_TRUE(Error::isOK(s->open()));
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(s->fd(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_EQ(on, 1);
  int fd = s->fd();
  ErrorPtr err;
  ASSERT_EQ(counted(s->transmitBytes(1, "!"), err), 1u) << "gives the socket its local port";
  // A broadcast takes its answers from anyone; an empty datagram among them is dropped.
  ASSERT_TRUE(sendDatagramTo(fd, "data"));
  // The empty datagram is sent between "data" and "more"; that "datamore" arrives proves that the
  // socket read on past it.
  EXPECT_EQ(runSteps({{"data", [&] { return received == "data"; },
                       [&] {
                         ASSERT_TRUE(sendDatagramTo(fd, ""));
                         ASSERT_TRUE(sendDatagramTo(fd, "more"));
                       }},
                      {"more", [&] { return received == "datamore"; }, nullptr}}),
            "");
  ASSERT_EQ(st.count(), 1u);
  EXPECT_TRUE(st.ok(0));
  EXPECT_TRUE(s->isOpen());
  s->close();
  ASSERT_EQ(st.count(), 2u);
  EXPECT_EQ(st.text(1), "Connection closed (SocketComm:6)");
  EXPECT_TRUE(openWhenReported) << "reported before the teardown";
  EXPECT_FALSE(s->isOpen());
  EXPECT_LT(s->fd(), 0);
  EXPECT_FALSE(descriptorIsOpen(fd));
  EXPECT_FALSE(s->broadcastEnabled()) << "teardown clears the broadcast request";
  s->close();
  EXPECT_EQ(st.count(), 2u) << "closing again reports nothing";

  // the next open does not ask for SO_BROADCAST again
  ASSERT_TRUE(Error::isOK(s->open()));
  // Starts at 1, so the 0 expected below has to come from the system.
  on = 1;
  ASSERT_EQ(getsockopt(s->fd(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
  EXPECT_EQ(on, 0);
  s->close();
}

// ---- stream clients

TEST(SocketCommStream, RefusalOfTheLastAddressIsConnectFailed) {
  // Both rounds expect the same single report; they differ only in whether the handler is still
  // there for a second failure.
  for (bool clearHandlers : {false, true}) {
    SCOPED_TRACE(clearHandlers ? "clearHandlersOnClose" : "handlers kept");
    MainLoop& loop = MainLoop::current();
    int port = freePort();
    ASSERT_GT(port, 0);
    std::string service = std::to_string(port);
    SocketCommPtr s(new SocketComm(loop));
    StatusLog st;
    s->setClearHandlersOnClose(clearHandlers);
    s->setStatusHandler(st.handler());
    s->setEndpoint("127.0.0.1", service.c_str());
    LogCapture cap;
    ErrorPtr e = s->open();
    EXPECT_TRUE(Error::isOK(e)) << "the refusal comes later, through the loop: " << Error::textOf(e);
    EXPECT_TRUE(s->isOpening());
    EXPECT_EQ(st.count(), 0u);
    std::string step = runSteps({{"report", [&] { return st.count() > 0; }, nullptr}});
    // Read before the checks, so that the text covers the whole attempt and can be shown if one of
    // them fails.
    std::string log = cap.text();
    EXPECT_EQ(step, "");
    ASSERT_EQ(st.count(), 1u);
    EXPECT_EQ(st.text(0), "No connection could be established (SocketComm:4)");
    EXPECT_FALSE(s->isOpening());
    EXPECT_FALSE(s->isOpen());
    EXPECT_LT(s->connectionFd(), 0);
    // 111 is ECONNREFUSED on Linux. The single attempt is logged for debugging, and the failure of
    // the whole connection as a warning.
    EXPECT_TRUE(logged(log, 'D', "- Connection attempt failed: Socket Error status: Connection refused (System:111)"))
        << log;
    EXPECT_TRUE(logged(log, 'W',
                       "Connection to 127.0.0.1 port " + service +
                           " failed: No connection could be established (SocketComm:4)"))
        << log;
    // handlers are cleared only after the final report
    s->setEndpoint("", "1");
    s->open().ignore(); // the failure goes to the status handler, which is what is counted
    EXPECT_EQ(st.count(), clearHandlers ? 1u : 2u);
  }
}

namespace {

/// Runs `scenario` in a child process that sees its own /etc/hosts and returns what the scenario returned;
/// a text starting with "SKIP" when no private mount namespace can be made here.
std::string withHostsFile(const std::string& hosts, std::function<std::string()> scenario) {
  TempDir dir;
  std::string file = dir.path + "/hosts";
  if (!Error::isOK(writeFile(file, hosts))) return "SKIP hosts file";
  int p[2];
  if (pipe(p) < 0) return "SKIP pipe";
  // The parent's namespace is noted before the fork, so the child can prove that it has left it.
  struct stat parentNs;
  if (stat("/proc/self/ns/mnt", &parentNs) < 0) return "SKIP no mount namespaces";
  // Buffered output would be copied into the child and could then be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    // Does not return: _exit() ends the child without running destructors or exit handlers, so the
    // temporary directory is left for the parent to remove. The checks below rely on this to stop
    // at the first failure.
    auto answer = [&](const std::string& s) {
      if (write(p[1], s.data(), s.size()) < 0) {
      }
      _exit(0);
    };
    // A privileged process gets the mount namespace directly. Otherwise a user namespace is made
    // along with it, in which the child may mount.
    if (unshare(CLONE_NEWNS) != 0) {
      // Read before the new user namespace is entered, because there the ids have no mapping until
      // the maps are written.
      uid_t uid = getuid();
      gid_t gid = getgid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) answer("SKIP unshare");
      // The fields are the id inside, the id outside and the count: user 1000 gives "0 1000 1" and
      // so appears as 0 inside.
      std::string m = "0 " + std::to_string(uid) + " 1";
      std::string g = "0 " + std::to_string(gid) + " 1";
      // Without privileges the kernel accepts a group map only after setgroups has been denied, so
      // this comes before the maps.
      writeFile("/proc/self/setgroups", "deny").ignore(); // absent on older kernels; the maps tell
      if (!Error::isOK(writeFile("/proc/self/uid_map", m)) || !Error::isOK(writeFile("/proc/self/gid_map", g)))
        answer("SKIP id map");
    }
    // never touch the host's mounts: only go on inside a new, private namespace
    struct stat ownNs;
    // The inode number identifies the namespace; an equal one means that the child still shares
    // the parent's mounts.
    if (stat("/proc/self/ns/mnt", &ownNs) < 0 || ownNs.st_ino == parentNs.st_ino) answer("SKIP same namespace");
    // A new namespace can still pass mounts back to the one it was copied from. Making the whole
    // tree private stops that and has to come before the bind mount.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) answer("SKIP private propagation");
    // Lays the test's file over /etc/hosts for this child alone; it vanishes with the namespace.
    if (mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) answer("SKIP bind mount");
    answer(scenario());
  }
  // As long as the parent held a write end itself, the loop below would not see the end of the
  // data.
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe
  // while the parent waits for it.
  while ((n = read(p[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

} // namespace

TEST(SocketCommStream, FirstAddressRefusedLaterOneConnects) {
  // A name that resolves to ::1 first and 127.0.0.1 second; only the IPv4 address has a server.
  int port = freePort();
  ASSERT_GT(port, 0);
  // Failed expectations inside the child would not reach the parent's test, so the scenario puts
  // everything it sees into one text, which the parent compares as a whole.
  std::string result = withHostsFile("::1 qz7multi.test\n127.0.0.1 qz7multi.test\n", [port]() -> std::string {
    MainLoop& loop = MainLoop::current();
    std::string service = std::to_string(port);
    Listener server(port);
    if (!server.listening()) return std::string("listen: ") + strerror(errno);
    SocketCommPtr s(new SocketComm(loop));
    StatusLog st;
    s->setStatusHandler(st.handler());
    s->setEndpoint("qz7multi.test", service.c_str());
    LogCapture cap;
    ErrorPtr e = s->open();
    std::string step = runSteps({{"report", [&] { return st.count() > 0; }, nullptr},
                                 {"accepted", [&] { return server.accepted.size() == 1; }, nullptr}});
    std::string log = cap.text();
    std::string r = "open=" + Error::textOf(e) + " step=" + step + " reports=" + std::to_string(st.count()) +
                    " first=" + st.text(0) + " open=" + std::to_string(s->isOpen()) + "\n";
    // On Linux 10 is AF_INET6, whose address takes 28 bytes; 2 is AF_INET with 16.
    r += logged(log, 'D', "- Attempting connection with address family = 10, protocol = 6, addrlen=28/sizeof=16")
             ? "v6 "
             : "";
    r += logged(log, 'D', "- Attempting connection with address family = 2, protocol = 6, addrlen=16/sizeof=16") ? "v4 "
                                                                                                                 : "";
    size_t failed = 0;
    // Counts the matches; moving on by one character keeps the search from finding the same one
    // again.
    for (size_t pos = 0; (pos = log.find(" D] - Connection attempt failed: ", pos)) != std::string::npos; pos++)
      failed++;
    r += failed == 1 ? "failed-once " : "";
    r += logged(log, 'D', "Connection to qz7multi.test:" + service + " established") ? "established" : "";
    // A refusal with another address left to try must not be logged as a warning.
    if (log.find(" W] ") != std::string::npos) r += " warning";
    return r;
  });
  // Where the private hosts file cannot be set up, the test is skipped with the reason and does
  // not fail.
  if (result.rfind("SKIP", 0) == 0) GTEST_SKIP() << result;
  // An empty step name means that all steps were reached, and the one report is the success: the
  // refused first address is not reported.
  EXPECT_EQ(result, "open=<none> step= reports=1 first=<none> open=1\nv6 v4 failed-once established");
}

TEST(SocketComm, StatusHandlerMayDropTheLastReference) {
  // Each way of ending reports first and tears down afterwards, on an object nobody else holds by then.
  enum How { explicitClose, refusedConnect };
  for (How how : {explicitClose, refusedConnect}) {
    SCOPED_TRACE(how);
    MainLoop& loop = MainLoop::current();
    UdpEcho echo;
    bool destroyed = false;
    // Apart from the argument passed to the handler, this is the only handle the test holds, so
    // its reset inside the handler leaves the object to whatever the socket itself keeps.
    SocketCommPtr s(new TrackedSocket(loop, destroyed));
    int reports = 0;
    s->setStatusHandler([&](SocketCommPtr, ErrorPtr e) {
      reports++;
      if (!Error::isOK(e)) s.reset();
    });
    s->setDataHandler([](ErrorPtr) {});
    LogCapture quiet;
    // Stays -1 for the refused connect, where the socket never opens and there is no descriptor to
    // check.
    int fd = -1;
    if (how == refusedConnect) {
      s->setEndpoint("127.0.0.1", std::to_string(freePort()).c_str());
      ASSERT_TRUE(Error::isOK(s->open()));
    } else {
      s->setEndpoint("127.0.0.1", std::to_string(echo.port).c_str(), SOCK_DGRAM);
      ASSERT_TRUE(Error::isOK(s->open()));
      fd = s->fd();
      ErrorPtr err;
      ASSERT_EQ(counted(s->transmitBytes(1, "!"), err), 1u) << "gives the socket its local port";
      // A plain pointer makes the call, because the handler resets `s` while close() is still
      // running.
      SocketComm* raw = s.get();
      raw->close(); // the handle goes inside
    }
    // The object may be gone already when close() returns; if not, the loop gets the chance to
    // release the last reference. The refused connect needs the loop in any case to learn of the
    // refusal.
    if (!destroyed) {
      EXPECT_EQ(runSteps({{"gone", [&] { return destroyed; }, nullptr}}), "");
    }
    quiet.discard();
    EXPECT_TRUE(destroyed);
    if (fd >= 0) {
      EXPECT_FALSE(descriptorIsOpen(fd));
    }
    // The refused connect reports only its failure; the datagram socket reports its opening and
    // its closing.
    EXPECT_EQ(reports, how == refusedConnect ? 1 : 2);
  }
}

// ---- a local socket's peer

TEST(SocketCommStream, LocalSocketRoundTripAndClose) {
  MainLoop& loop = MainLoop::current();
  TempDir dir;
  std::string path = dir.path + "/x.sock";
  Listener server(path);
  ASSERT_TRUE(server.listening()) << strerror(errno);
  SocketCommPtr client(new SocketComm(loop));
  StatusLog clientSide;
  std::string clientGot;
  ErrorPtr err;
  size_t sentWhenReady = 0;
  client->setStatusHandler([&](SocketCommPtr sock, ErrorPtr e) {
    clientSide.reports.push_back(e);
    // a stream socket reported ready can be written to from the handler
    if (Error::isOK(e)) sentWhenReady = counted(sock->transmitBytes(4, "ping"), err);
  });
  client->setDataHandler([&](ErrorPtr) { EXPECT_TRUE(Error::isOK(client->readAppend(clientGot))); });
  // With a path as service the connection is local; the given host is dropped and replaced by
  // "local".
  client->setEndpoint("ignored", path.c_str());
  LogCapture cap;
  ASSERT_TRUE(Error::isOK(client->open()));
  EXPECT_EQ(client->host(), "local");
  EXPECT_EQ(client->protocolFamily(), PF_LOCAL);
  // Both ends live in this thread, so the exchange is split into steps that wait for one side
  // before the other acts. "ping" has no step that sends it, as the status handler does so once
  // connected.
  std::string step = runSteps({
      {"connected", [&] { return clientSide.count() == 1 && server.accepted.size() == 1; }, nullptr},
      {"ping", [&] { return server.received() == "ping"; },
       [&] { EXPECT_EQ(send(server.accepted[0], "pong", 4, MSG_NOSIGNAL), 4); }},
      {"pong", [&] { return clientGot == "pong"; }, [&] { client->close(); }},
      {"closed",
       [&] {
         // Called for its side effect: only a read that meets the end of the stream sets the flag.
         server.received();
         return server.peerClosed;
       },
       nullptr},
  });
  std::string log = cap.text();
  ASSERT_EQ(step, "");
  EXPECT_TRUE(Error::isOK(err)) << Error::textOf(err);
  EXPECT_EQ(sentWhenReady, 4u);
  ASSERT_EQ(clientSide.count(), 2u);
  EXPECT_TRUE(clientSide.ok(0));
  EXPECT_EQ(clientSide.text(1), "Connection closed (SocketComm:6)");
  EXPECT_FALSE(client->isOpen());
  EXPECT_TRUE(logged(log, 'D', "Initiating local socket " + path + " connection"));
  EXPECT_TRUE(logged(log, 'D', "Connection to local:" + path + " established"));
  EXPECT_TRUE(logged(log, 'D', "Connection with local:" + path + " explicitly closing")) << log;
}

TEST(SocketCommStream, APeerThatClosesIsAHangUpReportedOnce) {
  // Refused at once (the kernel completes the connect before the peer closes it), or closed later.
  for (bool atOnce : {true, false}) {
    SCOPED_TRACE(atOnce ? "closed at once" : "closed later");
    MainLoop& loop = MainLoop::current();
    TempDir dir;
    std::string path = dir.path + "/y.sock";
    Listener server(path);
    ASSERT_TRUE(server.listening()) << strerror(errno);
    // Set before the loop runs, which is when the listener accepts.
    server.refuse = atOnce;
    SocketCommPtr c(new SocketComm(loop));
    StatusLog st;
    c->setStatusHandler(st.handler());
    c->setDataHandler([](ErrorPtr) {});
    c->setEndpoint(nullptr, path.c_str());
    ASSERT_TRUE(Error::isOK(c->open()));
    std::vector<Step> steps;
    // A refusing listener keeps no descriptor, so there would be nothing to wait for or to close
    // in this step.
    if (!atOnce)
      steps.push_back({"accepted", [&] { return st.count() == 1 && server.accepted.size() == 1; },
                       [&] { server.closeAccepted(); }});
    // Two reports are expected either way, first the opening and then the hang-up, even if the
    // peer has closed before the client notices the connection.
    steps.push_back({"hang-up", [&] { return st.count() == 2; }, nullptr});
    LogCapture quiet;
    EXPECT_EQ(runSteps(steps), "");
    quiet.discard();
    ASSERT_EQ(st.count(), 2u);
    EXPECT_TRUE(st.ok(0)) << st.text(0);
    // An empty handle would mean success; it is ruled out before the code is read through it.
    ASSERT_TRUE(st.reports[1]);
    EXPECT_EQ(st.reports[1]->code(), SocketCommError::peerHangup) << st.text(1);
    EXPECT_FALSE(c->isOpen());
    EXPECT_LT(c->connectionFd(), 0);
  }
}
