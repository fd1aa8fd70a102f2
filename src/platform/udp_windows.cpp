// One UDP request/response exchange (the portal heartbeat) on Windows.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/udp_common.h"

namespace platform {

namespace udp {

// Winsock is started once for the process and left running until it ends.
bool SocketsReady() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

}  // namespace udp

namespace {

struct Socket {
  SOCKET fd = INVALID_SOCKET;
  ~Socket() {
    if (fd != INVALID_SOCKET) closesocket(fd);
  }
};

}  // namespace

UdpOutcome UdpExchange(const std::string& host, int port, const std::function<std::string()>& build, int deadlineMs,
                       size_t maxReply) {
  UdpOutcome out;
  if (!udp::SocketsReady()) {
    out.stage = UdpOutcome::SocketFailed;
    return out;
  }

  udp::Addresses addrs;
  if (!addrs.Resolve(host, std::to_string(port))) {
    out.stage = UdpOutcome::ResolveFailed;
    return out;
  }
  const addrinfo* a = addrs.Pick();

  Socket s;
  s.fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
  if (s.fd == INVALID_SOCKET || connect(s.fd, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
    out.stage = UdpOutcome::SocketFailed;
    return out;
  }

  const std::string datagram = build();
  const udp::Deadline deadline(deadlineMs);

  // The send shares the deadline; 0 would mean "wait forever", so at least 1 ms.
  DWORD sendLeft = static_cast<DWORD>(deadline.RemainingMs());
  if (sendLeft == 0) sendLeft = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendLeft), sizeof sendLeft);
  const int sent = send(s.fd, datagram.data(), static_cast<int>(datagram.size()), 0);
  if (sent == SOCKET_ERROR || static_cast<size_t>(sent) != datagram.size()) {
    out.stage = UdpOutcome::SendFailed;
    return out;
  }

  out.stage = UdpOutcome::ReceiveFailed;
  const long left = deadline.RemainingMs();
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s.fd, &readable);
  timeval tv{};
  tv.tv_sec = left / 1000;
  tv.tv_usec = (left % 1000) * 1000;
  if (select(0, &readable, nullptr, nullptr, &tv) <= 0) return out;  // deadline passed, or select failed

  std::string buf(maxReply, '\0');
  // A reply longer than the buffer arrives cut to it (WSAEMSGSIZE); the
  // part that fits is what is read, as on other systems.
  const int got = recv(s.fd, buf.data(), static_cast<int>(buf.size()), 0);
  if (got == SOCKET_ERROR && WSAGetLastError() != WSAEMSGSIZE) return out;  // e.g. port unreachable
  buf.resize(got == SOCKET_ERROR ? buf.size() : static_cast<size_t>(got));
  out.reply = std::move(buf);
  out.stage = UdpOutcome::Received;
  return out;
}

}  // namespace platform
