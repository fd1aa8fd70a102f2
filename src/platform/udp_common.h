// What the UDP exchange does the same way on both systems: the address
// choice and the deadline arithmetic. Internal to the platform package.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <string>

namespace platform::udp {

// Sockets can be used (Windows starts Winsock once, here); each system's
// half defines it.
bool SocketsReady();

// getaddrinfo's list for a UDP peer, freed with the object.
class Addresses {
 public:
  Addresses() = default;
  Addresses(const Addresses&) = delete;
  Addresses& operator=(const Addresses&) = delete;
  ~Addresses();
  // Looks host up, with port when it is not empty; false when nothing came.
  bool Resolve(const std::string& host, const std::string& port);
  // The first IPv4 address when there is one, as a name with both kinds of
  // address usually means the IPv4 one; otherwise the first address.
  const addrinfo* Pick() const;

 private:
  addrinfo* head_ = nullptr;
};

// Time left of one exchange's deadline, which the send and the wait for the
// reply share.
class Deadline {
 public:
  explicit Deadline(int ms) : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  // Milliseconds left; 0 once it has passed.
  long RemainingMs() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace platform::udp
