/*
 * Accepts client connections, settles for each whether it speaks TLS, and copies bytes both ways
 * between it and an internal HTTP server. An accept thread per listener hands each connection to a
 * detached thread, which runs serve and then relay. On the way, relay shows the client's bytes to
 * a HeadParser, whose heads queue up in the Conn until a handler looks that Conn up with find and
 * takes them. Front's mutex guards the lookup map, the open descriptors and the thread count; each
 * Conn locks its own queue. Listeners must be added before start, and stop is final because its
 * flag is not reset.
 */
#include "front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace portalserver {

namespace {

// Bounds the bytes buffered while a head's closing blank line has not arrived; beyond it the
// parser gives up and the relay goes on without it.
constexpr size_t kMaxHead = 64 * 1024;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Repeats after partial sends until all n bytes are out. MSG_NOSIGNAL turns a write to a closed
// peer into an error return; without it SIGPIPE could end the process.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sslWriteAll(SSL* ssl, const char* p, size_t n) {
  while (n > 0) {
    int w = SSL_write(ssl, p, static_cast<int>(n));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void setTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string endpointKey(const std::string& addr, int port) { return addr + ":" + std::to_string(port); }

// Reads the far end of the socket when peer is true, else its own end, with the port in host byte
// order. The outputs are written only on success.
bool sockName(int fd, bool peer, std::string* addr, int* port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return false;
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    *port = ntohs(sa->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    *port = ntohs(sa->sin6_port);
  } else {
    return false;
  }
  *addr = buf;
  return true;
}

}  // namespace

// Counts the request even when no head is found, so index starts at 1 and keeps rising after
// parsing was lost. Older heads that do not match are discarded: with A, B, C queued, asking for B
// drops A, returns B and leaves C.
std::optional<RawHead> Conn::takeHead(const std::string& method, const std::string& target, int* index) {
  std::lock_guard<std::mutex> lk(mu_);
  *index = ++requests_;
  while (!heads_.empty()) {
    RawHead h = std::move(heads_.front());
    heads_.pop_front();
    if (h.method == method && h.target == target) return h;
  }
  return std::nullopt;
}

void Conn::pushHead(RawHead h) {
  std::lock_guard<std::mutex> lk(mu_);
  heads_.push_back(std::move(h));
}

void HeadParser::feed(const char* data, size_t n, const std::function<void(RawHead)>& onHead) {
  while (n > 0 && !lost_) {
    // Body bytes are counted off, not stored, and the count survives between calls. With a
    // Content-Length of 10 and 4 body bytes in this read, 6 are left to skip at the start of the
    // next.
    if (bodyLeft_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, n));
      bodyLeft_ -= take;
      data += take;
      n -= take;
      continue;
    }
    // The search covers the whole buffer, so a blank line split across two reads is still found.
    size_t before = buf_.size();
    buf_.append(data, n);
    size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (buf_.size() > kMaxHead) lost_ = true;
      return;
    }
    // If 10 bytes were buffered before and the blank line starts at offset 18, the head ends at 22
    // and used 12 bytes of this call. What follows is body or the next pipelined request.
    size_t used = end + 4 - before;  // bytes of this call that belong to the head
    RawHead head;
    uint64_t bodyLen = 0;
    if (!parse(buf_.substr(0, end), &head, &bodyLen)) {
      lost_ = true;
      return;
    }
    onHead(std::move(head));
    buf_.clear();
    bodyLeft_ = bodyLen;
    data += used;
    n -= used;
  }
}

bool HeadParser::parse(const std::string& head, RawHead* out, uint64_t* bodyLen) {
  // Blank lines before a request line are allowed by HTTP/1.1.
  size_t start = head.find_first_not_of("\r\n");
  if (start == std::string::npos) return false;
  size_t lineEnd = head.find("\r\n", start);
  std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
  // The target is everything between the first and the last space. "GET /x HTTP/1.1" has them at 3
  // and 6, which gives "/x"; a line with fewer than two spaces is rejected.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  out->method = line.substr(0, sp1);
  out->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  bool chunked = false;
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string name = h.substr(0, colon);
    std::string value = trim(h.substr(colon + 1));
    std::string lname = lower(name);
    if (lname == "content-length") *bodyLen = std::strtoull(value.c_str(), nullptr, 10);
    if (lname == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
    out->headers.emplace_back(std::move(name), std::move(value));
  }
  // Returning true still lets feed deliver this head and then leave its loop, as the length of a
  // chunked body is not known from the head.
  if (chunked) lost_ = true;  // the head itself is still good
  return true;
}

Front::~Front() { stop(); }

common::Result<int> Front::addListener(const std::string& name, const std::string& addr, int port, bool plain, bool tls,
                                       const std::string& upstreamAddr, int upstreamPort) {
  // An IPv6 address (the loopback ::1) gets a listener of its own beside
  // the IPv4 one; the relay behind it is the same.
  const bool v6 = addr.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Result<int>::Err(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t ssLen = 0;
  if (v6) {
    // Keeps the IPv6 socket off IPv4, so that an IPv4 listener can hold the same port number.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, addr.c_str(), &sa->sin6_addr);
    ssLen = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa->sin_addr);
    ssLen = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ssLen) != 0 || ::listen(fd, 128) != 0) {
    std::string err =
        "cannot listen on " + addr + ":" + std::to_string(port) + " (" + name + "): " + std::strerror(errno);
    ::close(fd);
    return common::Result<int>::Err(err);
  }
  std::string boundAddr;
  int boundPort = port;
  // With port 0 the system picks the port, so the real one is read back from the socket.
  sockName(fd, false, &boundAddr, &boundPort);
  auto l = std::make_unique<Listener>();
  l->name = name;
  l->fd = fd;
  l->port = boundPort;
  l->plain = plain;
  // TLS is on only when there is a context, so serve can rely on tls_ whenever this flag is set.
  l->tls = tls && tls_ != nullptr;
  l->upstreamAddr = upstreamAddr;
  l->upstreamPort = upstreamPort;
  listeners_.push_back(std::move(l));
  return common::Result<int>::Ok(boundPort);
}

void Front::start() {
  for (auto& l : listeners_) {
    // The thread keeps a pointer to the Listener itself, which the unique_ptr holds at a fixed
    // address.
    Listener* p = l.get();
    p->acceptor = std::thread([this, p] { acceptLoop(p); });
  }
}

void Front::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (stopping_.exchange(true)) return;
  for (auto& l : listeners_) {
    // Acceptors are joined first, so no new connection can join activeFds_ after the shutdown pass
    // below.
    if (l->acceptor.joinable()) l->acceptor.join();
    if (l->fd >= 0) ::close(l->fd);
    l->fd = -1;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : activeFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The relays notice the shut sockets within their poll period.
  for (int i = 0; i < 300; i++) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (activeThreads_ == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::shared_ptr<Conn> Front::find(const std::string& addr, int port) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = byUpstream_.find(endpointKey(addr, port));
  return it == byUpstream_.end() ? nullptr : it->second;
}

void Front::acceptLoop(Listener* l) {
  while (!stopping_) {
    pollfd p{l->fd, POLLIN, 0};
    // The 200 ms limit lets the loop see stopping_ even when no client connects.
    int rc = ::poll(&p, 1, 200);
    if (rc <= 0) continue;
    int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Counted before the thread exists, so stop cannot miss a connection that is just starting.
      activeThreads_++;
      activeFds_.insert(fd);
    }
    std::thread([this, fd, l] {
      serve(fd, l);
      std::lock_guard<std::mutex> lk(mu_);
      // The descriptor is forgotten and closed under one lock. Otherwise stop could shut down an
      // unrelated socket that had been given the same number.
      activeFds_.erase(fd);
      ::close(fd);
      activeThreads_--;
    }).detach();
  }
}

void Front::serve(int fd, Listener* l) {
  // Shared ownership, because a handler that got the Conn from find may still hold it when this
  // thread has finished.
  auto conn = std::make_shared<Conn>();
  conn->id = ++connCount_;
  conn->listener = l->name;
  conn->localPort = l->port;
  if (!sockName(fd, true, &conn->peerAddr, &conn->peerPort)) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  bool tls = false;
  if (l->tls) {
    if (l->plain) {
      // Peek at the first byte without taking it: a TLS record of type
      // handshake starts with 0x16, an HTTP request with a letter.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return;
      unsigned char b = 0;
      if (::recv(fd, &b, 1, MSG_PEEK) != 1) return;
      tls = b == 0x16;
    } else {
      tls = true;
    }
  }
  conn->tls = tls;

  SSL* ssl = nullptr;
  if (tls) {
    // Set before the handshake, so a client that goes silent cannot block SSL_accept without end.
    setTimeouts(fd, 30);
    ssl = SSL_new(tls_);
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }

  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(l->upstreamPort));
  inet_pton(AF_INET, l->upstreamAddr.c_str(), &sa.sin_addr);
  std::string upAddr;
  int upPort = 0;
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      !sockName(up, false, &upAddr, &upPort)) {
    if (up >= 0) ::close(up);
    if (ssl) SSL_free(ssl);
    return;
  }
  setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string key = endpointKey(upAddr, upPort);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Registered before any byte is relayed, so a handler can find the connection from its first
    // request on. The internal server sees this socket's own address as its client.
    byUpstream_[key] = conn;
    activeFds_.insert(up);
  }
  relay(fd, ssl, up, *conn);
  {
    std::lock_guard<std::mutex> lk(mu_);
    byUpstream_.erase(key);
    activeFds_.erase(up);
  }
  if (ssl) {
    // A dropped connection gets no TLS closing message, so the client sees it break off instead of
    // ending in order.
    if (!conn->drop) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
  }
  ::close(up);
}

void Front::relay(int cfd, SSL* ssl, int up, Conn& conn) {
  HeadParser parser;
  std::vector<char> buf(16384);
  bool clientOpen = true;
  auto onHead = [&](RawHead h) { conn.pushHead(std::move(h)); };
  while (!stopping_) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll could
    // sleep while they wait. They are read first, and the upstream side gets its turn once none
    // are pending.
    bool clientReady = ssl && clientOpen && SSL_pending(ssl) > 0;
    bool upReady = false;
    if (!clientReady) {
      // A closed client side is left out of the poll; its hang-up would wake
      // the poll at once, over and over.
      pollfd p[2] = {{clientOpen ? cfd : -1, POLLIN, 0}, {up, POLLIN, 0}};
      int rc = ::poll(p, 2, 200);
      if (rc < 0 && errno != EINTR) return;
      if (rc <= 0) continue;
      clientReady = clientOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
      upReady = p[1].revents & (POLLIN | POLLHUP | POLLERR);
    }
    if (clientReady) {
      // Above 0 it is a byte count, -2 means nothing to pass on yet, and any other value means the
      // client's side has ended.
      int n;
      if (ssl) {
        n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
          int e = SSL_get_error(ssl, n);
          // OpenSSL's error queue belongs to the thread, and a leftover entry could distort the
          // result of a later SSL_get_error.
          ERR_clear_error();
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) n = -2;  // a record without data
        }
      } else {
        n = static_cast<int>(::recv(cfd, buf.data(), buf.size(), 0));
        if (n < 0 && errno == EINTR) n = -2;
      }
      if (n > 0) {
        // The head is queued before its bytes are sent on; in the other order a handler could ask
        // for it too early.
        if (!parser.lost()) parser.feed(buf.data(), static_cast<size_t>(n), onHead);
        if (!sendAll(up, buf.data(), static_cast<size_t>(n))) return;
      } else if (n != -2) {
        // The client is done sending; let the internal server finish the
        // answer it is working on, then close.
        clientOpen = false;
        ::shutdown(up, SHUT_WR);
      }
    }
    if (upReady) {
      ssize_t n = ::recv(up, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Tested once answer bytes have arrived, so a handler that sets drop before its answer goes
      // out keeps all of it from the client.
      if (conn.drop) return;
      bool ok =
          ssl ? sslWriteAll(ssl, buf.data(), static_cast<size_t>(n)) : sendAll(cfd, buf.data(), static_cast<size_t>(n));
      if (!ok) return;
    }
  }
}

}  // namespace portalserver
