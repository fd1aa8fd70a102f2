// The listening side of the server. Every accepted connection is relayed to
// an internal HTTP server on an ephemeral loopback port. Relaying lets one
// port take TLS and plain HTTP alike (the first byte 0x16 starts a TLS
// handshake), lets the request log keep the headers in the order the client
// wrote them (the HTTP library keeps them sorted), and lets a scenario drop a
// connection instead of answering.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "common/result.h"

namespace portalserver {

// A request head as it came over the wire.
struct RawHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One client connection, as the handlers see it.
struct Conn {
  uint64_t id = 0;
  std::string listener;
  int localPort = 0;
  std::string peerAddr;
  int peerPort = 0;
  bool tls = false;
  std::atomic<bool> drop{false};  // close instead of passing on the answer

  // The head of the request the internal server hands to a handler: the
  // oldest one with that method and target. Also counts the requests.
  std::optional<RawHead> takeHead(const std::string& method, const std::string& target, int* index);
  void pushHead(RawHead h);

 private:
  std::mutex mu_;
  std::deque<RawHead> heads_;
  int requests_ = 0;
};

// Splits a client byte stream into request heads, skipping bodies by their
// Content-Length. A chunked body ends the tracking for that connection; the
// requests are still served, their headers then come from the HTTP library.
class HeadParser {
 public:
  void feed(const char* data, size_t n, const std::function<void(RawHead)>& onHead);
  bool lost() const { return lost_; }

 private:
  std::string buf_;
  uint64_t bodyLeft_ = 0;
  bool lost_ = false;
  bool parse(const std::string& head, RawHead* out, uint64_t* bodyLen);
};

class Front {
 public:
  explicit Front(SSL_CTX* tls) : tls_(tls) {}
  ~Front();

  // Binds and listens now, so a taken port shows at start. Returns the bound
  // port (useful when port is 0).
  common::Result<int> addListener(const std::string& name, const std::string& addr, int port, bool plain, bool tls,
                                  const std::string& upstreamAddr, int upstreamPort);
  void start();
  void stop();

  // The connection whose relay reaches the internal server from addr:port.
  std::shared_ptr<Conn> find(const std::string& addr, int port);
  uint64_t connections() const { return connCount_.load(); }

 private:
  struct Listener {
    std::string name;
    int fd = -1;
    int port = 0;
    bool plain = true;
    bool tls = false;
    std::string upstreamAddr;
    int upstreamPort = 0;
    std::thread acceptor;
  };

  void acceptLoop(Listener* l);
  void serve(int fd, Listener* l);
  void relay(int cfd, SSL* ssl, int up, Conn& conn);

  SSL_CTX* tls_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> connCount_{0};

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Conn>> byUpstream_;  // "addr:port" of the relay's own end
  std::set<int> activeFds_;
  int activeThreads_ = 0;
};

}  // namespace portalserver
