// One UDP request/response exchange (the portal heartbeat) on Linux.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/platform.h"
#include "platform/udp_common.h"

namespace platform {

namespace udp {
bool SocketsReady() { return true; }
}  // namespace udp

namespace {

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

UdpOutcome UdpExchange(const std::string& host, int port, const std::function<std::string()>& build, int deadlineMs,
                       size_t maxReply) {
  UdpOutcome out;

  udp::Addresses addrs;
  if (!addrs.Resolve(host, std::to_string(port))) {
    out.stage = UdpOutcome::ResolveFailed;
    return out;
  }
  const addrinfo* a = addrs.Pick();

  Socket s;
  s.fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (s.fd < 0 || connect(s.fd, a->ai_addr, a->ai_addrlen) != 0) {
    out.stage = UdpOutcome::SocketFailed;
    return out;
  }

  const std::string datagram = build();
  const udp::Deadline deadline(deadlineMs);

  // The send shares the deadline: a full buffer waits no longer than the
  // time that is left.
  const int sendLeft = static_cast<int>(deadline.RemainingMs());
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
    const int ready = poll(&p, 1, static_cast<int>(deadline.RemainingMs()));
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

}  // namespace platform
