/*
 * Looks a host up for UDP, chooses one address and works out what is left of a deadline. Pick
 * returns a pointer into the list that Resolve stored. That pointer dies with the object or at the
 * next Resolve.
 */
#include "platform/udp_common.h"

#include <optional>

#include "platform/platform.h"

namespace platform {

namespace udp {

Addresses::~Addresses() {
  if (head_) freeaddrinfo(head_);
}

bool Addresses::Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  if (head_) freeaddrinfo(head_);
  // Without this, a failed lookup could leave the freed pointer for the destructor to free again.
  head_ = nullptr;
  return getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &head_) == 0 && head_;
}

const addrinfo* Addresses::Pick() const {
  for (const addrinfo* a = head_; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) return a;
  }
  return head_;
}

long Deadline::RemainingMs() const {
  // The cast cuts toward zero, so 0.9 ms left already counts as 0.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0L;
}

}  // namespace udp

std::optional<std::string> ResolveUdpHost(const std::string& host) {
  if (!udp::SocketsReady()) return std::nullopt;
  udp::Addresses addrs;
  if (!addrs.Resolve(host, "")) return std::nullopt;
  // Never null here, as Resolve succeeds only with a non-empty list.
  const addrinfo* a = addrs.Pick();
  char text[NI_MAXHOST] = {};
  if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
      0) {
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace platform
