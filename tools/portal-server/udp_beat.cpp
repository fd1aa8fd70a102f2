/*
 * Answers heartbeat datagrams from one background thread. Call bind before start: the loop polls
 * the socket that bind opened. Each datagram is decoded, matched against the scenario and sessions
 * held in State, logged, and then answered or left without a reply. stop ends the thread before
 * closing the socket.
 */
#include "udp_beat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/strings.h"
#include "crypto/constants.h"
#include "request_log.h"
#include "state.h"

namespace portalserver {

namespace {

// Builds the value byte by byte, so neither host byte order nor alignment matters: 11 27 followed
// by zeros reads as 0x2711, or 10001. The caller must have sizeof(T) bytes at p.
template <class T>
T readLE(const unsigned char* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

UdpBeat::~UdpBeat() { stop(); }

common::Result<int> UdpBeat::bind(const std::string& addr, int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return common::Result<int>::Err(std::string("udp socket: ") + std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The message is built before close, which could overwrite errno.
    std::string err = "cannot bind udp " + addr + ":" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return common::Result<int>::Err(err);
  }
  // Reads the port back from the socket, since port 0 lets the system choose one.
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  return common::Result<int>::Ok(ntohs(sa.sin_port));
}

void UdpBeat::start() {
  thread_ = std::thread([this] { loop(); });
}

// Joins before closing, so the loop never uses a closed descriptor. A second call does nothing
// more, which lets the destructor follow an explicit stop.
void UdpBeat::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UdpBeat::loop() {
  std::vector<unsigned char> buf(65536);
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The 200 ms timeout lets an idle loop notice stopping_.
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    char addr[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);

    nlohmann::json e = {{"kind", "udp"},
                        {"peer_addr", addr},
                        {"peer_port", ntohs(from.sin_port)},
                        {"len", n},
                        {"hex", common::HexLower(std::string_view(reinterpret_cast<char*>(buf.data()), n))}};
    // The client's beat: user number, its Unix time, its mode.
    if (n >= 20) {
      e["uid"] = readLE<int64_t>(&buf[0]);
      e["beat_time"] = readLE<int64_t>(&buf[8]);
      e["mode"] = readLE<uint32_t>(&buf[16]);
      // Positive when the client's clock is ahead of the server's.
      e["clock_skew"] = readLE<int64_t>(&buf[8]) - static_cast<int64_t>(std::time(nullptr));
    } else {
      e["malformed"] = true;
    }
    UdpReply r = state_.udp();
    // A datagram under 20 bytes has no user number to read, so it passes 0 and is matched by
    // sender address.
    if (r.checkSession && !state_.knowsBeat(n >= 20 ? readLE<int64_t>(&buf[0]) : 0, addr)) {
      r.word = crypto::constants::kBeatSessionUnknown;
      e["session_unknown"] = true;
    }
    std::string reply;
    if (!r.none) {
      reply.assign(static_cast<size_t>(r.length), '\0');
      if (r.length >= 40) {
        // The word goes little-endian into bytes 36 to 39, so 0x01020304 is sent as 04 03 02 01.
        // Replies shorter than 40 bytes stay all zeros.
        for (int i = 0; i < 4; i++) reply[36 + i] = static_cast<char>((r.word >> (8 * i)) & 0xFF);
      }
    }
    e["reply_len"] = r.none ? nlohmann::json(nullptr) : nlohmann::json(reply.size());
    if (!r.none && r.length >= 40) e["reply_word"] = r.word;
    if (r.delayMs) e["delay_ms"] = r.delayMs;
    // Logged before the delay, so the record does not wait for the reply.
    log_.add(std::move(e));
    if (r.none) continue;
    // Sleeps in 10 ms steps so that stop can cut the delay short; a delay of 25 takes three steps.
    // Later datagrams wait meanwhile, as this thread also does the receiving.
    for (int waited = 0; waited < r.delayMs && !stopping_; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace portalserver
