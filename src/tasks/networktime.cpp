// SPDX-License-Identifier: ISC
#include "tasks/networktime.hpp"

#include "socketcomm.hpp"
#include "strings.hpp"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/random.h>

namespace qz7 {

namespace {

constexpr size_t ntpPacketSize = 48;
constexpr size_t originOffset = 24;
constexpr size_t transmitOffset = 40;
constexpr int64_t ntpToUnixSeconds = 2208988800LL; // 1900-01-01 to 1970-01-01
constexpr MLTime ntpTimeout = 10 * Second;

/// One query: its socket, the transmit timestamp the answer must bring back, and the run it ends.
struct Query {
  SocketCommPtr socket;
  uint8_t nonce[8];
  RunEnd run;
  explicit Query(RunEnd r) : run(std::move(r)) {}
};
using QueryPtr = std::shared_ptr<Query>;

uint32_t ntpWord(const uint8_t* packet, int i) {
  uint32_t w;
  memcpy(&w, packet + 4 * i, 4);
  return ntohl(w);
}

void printTime(ToolContext& ctx, const Query& query, const uint8_t* packet) {
  if (ctx.logger.isEnabled(LOG_DEBUG)) {
    for (int i = 0; i < 12; i++)
      OLOG(ctx.logger, LOG_DEBUG, "%d = %08X", i, ntpWord(packet, i));
  }
  uint32_t transmit = ntpWord(packet, 10);
  OLOG(ctx.logger, LOG_NOTICE, "Transmit time: NTP seconds since 1900 = %u, Unix epoch seconds = %llu", transmit,
       static_cast<unsigned long long>(static_cast<int64_t>(transmit) - ntpToUnixSeconds));
  std::string text = ntpTimeText(packet);
  fputs(text.c_str(), stdout);
  fflush(stdout);
  query.run.end(0);
}

void ntpDataReceived(ToolContext& ctx, const QueryPtr& query, ErrorPtr error) {
  if (!Error::isOK(error)) {
    OLOG(ctx.logger, LOG_ERR, "Data handler error: %s", error->descriptionText());
    query->run.end(1);
    return;
  }
  OLOG(ctx.logger, LOG_DEBUG, "Receiving NTP data");
  // One datagram per read; a longer one than this is no reply of a server to a client.
  uint8_t datagram[512];
  Result<size_t> received = query->socket->receiveBytes(sizeof datagram, datagram);
  if (!received) {
    OLOG(ctx.logger, LOG_ERR, "Error receiving data: %s", received.error()->descriptionText());
    query->run.end(1);
    return;
  }
  size_t length = *received;
  NtpVerdict verdict = judgeNtpReply(datagram, length, query->nonce);
  const std::string& why = verdict.why;
  switch (verdict.reply) {
  case NtpReply::answer:
    printTime(ctx, *query, datagram);
    break;
  case NtpReply::kissOfDeath:
    OLOG(ctx.logger, LOG_ERR, "NTP server refused the query: Kiss-o'-Death \"%s\"", why.c_str());
    query->run.end(1);
    break;
  case NtpReply::notOurs:
    // Not an answer to us (short, forged, stale): dropped, the wait goes on within its limit.
    OLOG(ctx.logger, LOG_DEBUG, "NTP datagram of %zu bytes dropped: %s", length, why.c_str());
    break;
  }
}

void ntpStatusHandler(ToolContext& ctx, const QueryPtr& query, ErrorPtr error) {
  if (!Error::isOK(error)) {
    OLOG(ctx.logger, LOG_ERR, "Cannot open socket: %s", error->descriptionText());
    query->run.end(1);
    return;
  }
  OLOG(ctx.logger, LOG_DEBUG, "### sending NTP packet");
  SocketComm& socket = *query->socket;
  socket.setStatusHandler(SocketStatusHandler()); // closing later reports nothing
  std::weak_ptr<Query> weak = query;
  socket.setDataHandler([&ctx, weak](ErrorPtr e) {
    if (QueryPtr q = weak.lock()) ntpDataReceived(ctx, q, e);
  });
  uint8_t request[ntpPacketSize] = {0x0B}; // LI 0, version 1, mode 3 (client)
  memcpy(request + transmitOffset, query->nonce, sizeof query->nonce);
  socket.transmitBytes(sizeof request, request).ignore(); // a lost request ends in the timeout
}

// A transmit timestamp nobody else can guess: a reply that brings it back answers our request.
void makeNonce(uint8_t nonce[8]) {
  if (getrandom(nonce, 8, 0) == 8) return;
  uint64_t fallback = static_cast<uint64_t>(MainLoop::unixNow()) ^ (static_cast<uint64_t>(rand()) << 20);
  memcpy(nonce, &fallback, 8);
}

} // namespace

std::string ntpTimeText(const uint8_t* datagram) {
  time_t t = static_cast<time_t>(static_cast<int64_t>(ntpWord(datagram, 10)) - ntpToUnixSeconds);
  struct tm local;
  localtime_r(&t, &local);
  return timeFormat("%Y-%m-%d %H:%M:%S", &local);
}

NtpVerdict judgeNtpReply(const uint8_t* datagram, size_t length, const uint8_t origin[8]) {
  if (length < ntpPacketSize) return {NtpReply::notOurs, "shorter than 48 bytes"};
  if ((datagram[0] & 0x07) != 4) return {NtpReply::notOurs, "not in server mode"};
  if (memcmp(datagram + originOffset, origin, 8) != 0) return {NtpReply::notOurs, "not an answer to our request"};
  uint8_t stratum = datagram[1];
  if (stratum == 0) {
    // The reference identifier holds the code, four ASCII characters.
    std::string code;
    for (size_t i = 12; i < 16; i++)
      if (datagram[i] >= 0x20 && datagram[i] < 0x7F) code += static_cast<char>(datagram[i]);
    return {NtpReply::kissOfDeath, code};
  }
  if (stratum > 15) return {NtpReply::notOurs, "stratum beyond 15 (not synchronised)"};
  static const uint8_t zero[8] = {0};
  if (memcmp(datagram + transmitOffset, zero, 8) == 0) return {NtpReply::notOurs, "no transmit time"};
  return {NtpReply::answer, std::string()};
}

void queryNetworkTime(ToolContext& ctx, const std::string& server, RunEnd run) {
  // The pending timeout holds the query; the handlers only refer to it.
  QueryPtr query = std::make_shared<Query>(std::move(run));
  makeNonce(query->nonce);
  query->socket = new SocketComm(ctx.loop);
  SocketComm& s = *query->socket;
  s.setEndpoint(server.c_str(), "123", SOCK_DGRAM);
  std::weak_ptr<Query> weak = query;
  s.setStatusHandler([&ctx, weak](SocketCommPtr, ErrorPtr e) {
    if (QueryPtr q = weak.lock()) ntpStatusHandler(ctx, q, e);
  });
  ctx.loop.scheduleIn(
      ctx.timer,
      [&ctx, query](MLTimer&, MLTime) {
        query->socket->close();
        OLOG(ctx.logger, LOG_ERR, "Timeout performing NTP time query");
        query->run.end(1);
      },
      ntpTimeout);
  s.open().ignore(); // failures reach the status handler
}

} // namespace qz7
