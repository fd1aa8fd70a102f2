// One UDP request/response exchange (the portal heartbeat) on Linux.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

// The first IPv4 address when there is one, as a name with both kinds of
// address usually means the IPv4 one; otherwise the first address.
const addrinfo* pickAddress(const addrinfo* list) {
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) return a;
  }
  return list;
}

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) freeaddrinfo(head);
  }
};

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

UdpOutcome UdpExchange(const std::string& host, int port, const std::function<std::string()>& build, int deadlineMs,
                       size_t maxReply) {
  using Clock = std::chrono::steady_clock;
  UdpOutcome out;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  AddrList addrs;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addrs.head) != 0 || !addrs.head) {
    out.stage = UdpOutcome::ResolveFailed;
    return out;
  }
  const addrinfo* a = pickAddress(addrs.head);

  Socket s;
  s.fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (s.fd < 0 || connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
    out.stage = UdpOutcome::SocketFailed;
    return out;
  }

  const std::string datagram = build();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
  const auto remainingMs = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  };

  // The send shares the deadline: a full buffer waits no longer than the
  // time that is left.
  const int sendLeft = remainingMs();
  timeval tv{};
  tv.tv_sec = sendLeft / 1000;
  tv.tv_usec = (sendLeft % 1000) * 1000;
  if (sendLeft == 0) tv.tv_usec = 1000;  // zero would mean "wait forever"
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ssize_t sent;
  do {
    sent = send(s.fd, datagram.data(), datagram.size(), 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 || static_cast<size_t>(sent) != datagram.size()) {
    out.stage = UdpOutcome::SendFailed;
    return out;
  }

  out.stage = UdpOutcome::ReceiveFailed;
  std::string buf(maxReply, '\0');
  for (;;) {
    pollfd p{s.fd, POLLIN, 0};
    const int ready = poll(&p, 1, remainingMs());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;  // deadline passed, or poll failed
    const ssize_t got = recv(s.fd, buf.data(), buf.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return out;  // e.g. the port was unreachable
    buf.resize(static_cast<size_t>(got));
    out.reply = std::move(buf);
    out.stage = UdpOutcome::Received;
    return out;
  }
}

std::optional<std::string> ResolveUdpHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  AddrList addrs;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &addrs.head) != 0 || !addrs.head) return std::nullopt;
  const addrinfo* a = pickAddress(addrs.head);
  char text[NI_MAXHOST] = {};
  if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
      0) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace platform
