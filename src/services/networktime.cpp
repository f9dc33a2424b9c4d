#include "services/networktime.hpp"

#include "socketcomm.hpp"
#include "utils.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace qz7 {

namespace {

constexpr size_t ntpPacketSize = 48;
constexpr int64_t ntpToUnixSeconds = 2208988800LL; // 1900-01-01 to 1970-01-01
constexpr MLTime ntpTimeout = 10 * Second;

void ntpDataReceived(ToolContext& ctx, SocketComm& socket, ErrorPtr error) {
  if (!Error::isOK(error)) {
    ctx.logger.log(LOG_ERR, "Data handler error: %s", error->descriptionText());
    ctx.exitWith(1);
    return;
  }
  ctx.logger.log(LOG_DEBUG, "Receiving NTP data");
  uint8_t packet[ntpPacketSize];
  ErrorPtr readError;
  if (socket.bytesReady() < ntpPacketSize) {
    // Not a reply we can use. Read it, so that poll() does not report it again and again,
    // and wait on for a complete one until the timeout.
    socket.receiveBytes(sizeof packet, packet, readError);
    return;
  }
  socket.receiveBytes(sizeof packet, packet, readError);
  if (!Error::isOK(readError)) {
    ctx.logger.log(LOG_ERR, "Error receiving data: %s", readError->descriptionText());
    ctx.exitWith(1);
    return;
  }
  uint32_t words[12];
  for (int i = 0; i < 12; i++) {
    uint32_t w;
    memcpy(&w, packet + 4 * i, 4);
    words[i] = ntohl(w);
  }
  if (ctx.logger.isEnabled(LOG_DEBUG)) {
    for (int i = 0; i < 12; i++) ctx.logger.log(LOG_DEBUG, "%d = %08X", i, words[i]);
  }
  int64_t unixSeconds = static_cast<int64_t>(words[10]) - ntpToUnixSeconds;
  ctx.logger.log(LOG_NOTICE, "Transmit time: NTP seconds since 1900 = %u, Unix epoch seconds = %llu", words[10],
          static_cast<unsigned long long>(unixSeconds));
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local;
  localtime_r(&t, &local);
  std::string text = timeFormat("%Y-%m-%d %H:%M:%S", &local);
  fputs(text.c_str(), stdout);
  fflush(stdout);
  ctx.exitWith(0);
}

void ntpStatusHandler(ToolContext& ctx, SocketComm& socket, ErrorPtr error) {
  if (!Error::isOK(error)) {
    ctx.logger.log(LOG_ERR, "Cannot open socket: %s", error->descriptionText());
    ctx.exitWith(1);
    return;
  }
  ctx.logger.log(LOG_DEBUG, "### sending NTP packet");
  socket.setStatusHandler(SocketStatusHandler()); // closing later reports nothing
  socket.setDataHandler([&ctx, &socket](ErrorPtr e) { ntpDataReceived(ctx, socket, e); });
  uint8_t request[ntpPacketSize] = {0x0B}; // LI 0, version 1, mode 3 (client)
  ErrorPtr sendError;
  socket.transmitBytes(sizeof request, request, sendError); // a lost request ends in the timeout
}

} // namespace

void queryNetworkTime(ToolContext& ctx, const std::string& server) {
  // The pending timeout holds the socket; the handlers only refer to it.
  SocketCommPtr socket(new SocketComm(ctx.loop));
  SocketComm& s = *socket;
  s.setEndpoint(server.c_str(), "123", SOCK_DGRAM);
  s.setStatusHandler([&ctx, &s](SocketCommPtr, ErrorPtr e) { ntpStatusHandler(ctx, s, e); });
  s.open().ignore(); // failures reach the status handler
  ctx.loop.scheduleIn(
      ctx.timer,
      [&ctx, socket](MLTimer&, MLTime) {
        socket->close();
        ctx.logger.log(LOG_ERR, "Timeout performing NTP time query");
        ctx.exitWith(1);
      },
      ntpTimeout);
}

} // namespace qz7
