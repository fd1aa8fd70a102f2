// The instance channel on Linux: a Unix stream socket in a directory only the
// user may enter, an flock'ed file beside it that decides who is first, and
// the peer's uid (SO_PEERCRED) checked by the server and by the client.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/console.h"
#include "platform/instance.h"
#include "platform/platform.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long the server gives a connected client to send its line and take
// the answer: a client that stalls must not keep the next one waiting.
constexpr int kServeMs = 2000;

struct ChannelPaths {
  std::string dir, socket, lock;
};

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events; false at the deadline, or when stopFd
// (if given) becomes readable first.
bool waitFd(int fd, short events, Clock::time_point deadline, int stopFd = -1) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, msLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (stopFd >= 0 && fds[1].revents) return false;
    return true;
  }
}

// Reads up to the first newline; none when the peer closes first, sends too
// much, or the deadline passes.
std::optional<std::string> readLine(int fd, Clock::time_point deadline, int stopFd = -1) {
  ChannelLineReader reader;
  char buf[512];
  for (;;) {
    if (!waitFd(fd, POLLIN, deadline, stopFd)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    switch (reader.Add(std::string_view(buf, static_cast<size_t>(n)))) {
      case ChannelLineReader::State::Line: return reader.line();
      case ChannelLineReader::State::TooLong: return std::nullopt;
      case ChannelLineReader::State::More: break;
    }
  }
}

bool writeAll(int fd, std::string data, Clock::time_point deadline, int stopFd = -1) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !waitFd(fd, POLLOUT, deadline, stopFd)) return false;
  }
  return true;
}

// Whether the other end of a connected Unix socket runs as this user.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  return true;
}

// Where the channel of name lives. With create, the /tmp fallback directory
// is made when missing; either way the directory must pass CheckChannelDir.
common::Result<ChannelPaths> channelPaths(const std::string& name, bool create) {
  using R = common::Result<ChannelPaths>;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return R::Err("instance name " + name + ": not a plain name");
  }
  ChannelPaths p;
  p.dir = Getenv("XDG_RUNTIME_DIR");
  if (p.dir.empty()) {
    // Not a fixed name in /tmp: another user could make that directory
    // first, and the client would then run without its one-client check.
    // Under the user's own home nobody else can put anything; the home and
    // not XDG_CACHE_HOME, so that every session of the user finds the same
    // place.
    p.dir = ChannelDirUnderHome(name);
    if (p.dir.empty()) return R::Err("instance " + name + ": no home directory");
    if (create) {
      if (auto err = MakeDirs(DirName(p.dir), 0700)) return R::Err(*err);
      if (::mkdir(p.dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return R::Err("mkdir " + p.dir + ": " + ErrorText(errno));
      }
    }
  }
  if (auto err = CheckChannelDir(p.dir, ::geteuid())) return R::Err(*err);
  p.socket = p.dir + "/" + name + ".sock";
  p.lock = p.dir + "/" + name + ".lock";
  sockaddr_un addr;
  if (!fillAddress(p.socket, addr)) return R::Err("socket path " + p.socket + ": too long");
  return R::Ok(p);
}

class SocketServer final : public InstanceServer {
 public:
  SocketServer(ChannelPaths paths, int lockFd, int listenFd, int stopR, int stopW, InstanceHandler handler)
      : paths_(std::move(paths)),
        lockFd_(lockFd),
        listenFd_(listenFd),
        stopR_(stopR),
        stopW_(stopW),
        handler_(std::move(handler)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~SocketServer() override {
    char b = 1;
    while (::write(stopW_, &b, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(listenFd_);
    // The socket goes while the lock is still held, so it never removes the
    // socket of an instance that claimed the name after this one.
    ::unlink(paths_.socket.c_str());
    ::close(lockFd_);
    ::close(stopR_);
    ::close(stopW_);
  }

 private:
  void serve() {
    // A failing accept leaves the connection queued, so poll would report
    // it again at once: a shortage (descriptors, memory) is waited out with
    // a growing pause, anything else ends the channel. Either is said once.
    constexpr int kFirstPauseMs = 100, kLongestPauseMs = 5000;
    int pauseMs = 0;
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopR_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents) return;
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
        if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) {
          common::OutLine("[Instance] 单实例通道停止: accept: " + ErrorText(err));
          return;
        }
        if (pauseMs == 0) common::OutLine("[Instance] 单实例通道暂时无法接受连接: accept: " + ErrorText(err));
        pauseMs = std::min(pauseMs == 0 ? kFirstPauseMs : pauseMs * 2, kLongestPauseMs);
        pollfd stop{stopR_, POLLIN, 0};
        if (::poll(&stop, 1, pauseMs) > 0) return;
        continue;
      }
      pauseMs = 0;
      if (peerIsUs(c)) answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kServeMs);
    auto request = readLine(c, deadline, stopR_);
    if (!request) return;
    std::string reply;
    try {
      reply = handler_(*request);
    } catch (...) {
      reply = "error";
    }
    writeAll(c, firstLine(reply) + "\n", deadline, stopR_);
  }

  ChannelPaths paths_;
  int lockFd_, listenFd_, stopR_, stopW_;
  InstanceHandler handler_;
  std::thread thread_;
};

}  // namespace

std::string ChannelDirUnderHome(const std::string& name) {
  const std::string home = HomeDir();
  if (home.empty()) return std::string();
  return JoinPath({home, ".cache", name + "-channel"});
}

common::MaybeError CheckChannelDir(const std::string& dir, unsigned owner) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return "lstat " + dir + ": " + ErrorText(errno);
  if (S_ISLNK(st.st_mode)) return dir + ": is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return dir + ": not a directory";
  if (st.st_uid != owner) return dir + ": owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & 077) != 0) return dir + ": others may enter it";
  return std::nullopt;
}

common::Result<std::unique_ptr<InstanceServer>> ClaimInstance(const std::string& name, InstanceHandler handler) {
  using R = common::Result<std::unique_ptr<InstanceServer>>;
  auto paths = channelPaths(name, true);
  if (!paths.ok()) return R::Err(paths.error());

  int lockFd = ::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return R::Err("open " + paths->lock + ": " + ErrorText(errno));
  struct stat st {};
  if (::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(lockFd);
    return R::Err(paths->lock + ": not a file of this user");
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lockFd);
    if (e == EWOULDBLOCK) return R::Ok(nullptr);
    return R::Err("flock " + paths->lock + ": " + ErrorText(e));
  }
  auto fail = [&](const std::string& what, int fd = -1) {
    if (fd >= 0) ::close(fd);
    ::close(lockFd);
    return R::Err(what);
  };

  // Holding the lock, no live instance serves the name: a socket left here
  // is a crashed one's (connecting to it would be refused) and is replaced.
  // Anything else at that path is not ours to remove.
  if (::lstat(paths->socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(paths->socket + ": not a socket");
    if (::unlink(paths->socket.c_str()) != 0) return fail("unlink " + paths->socket + ": " + ErrorText(errno));
  } else if (errno != ENOENT) {
    return fail("lstat " + paths->socket + ": " + ErrorText(errno));
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + ErrorText(errno));
  sockaddr_un addr;
  fillAddress(paths->socket, addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind " + paths->socket + ": " + ErrorText(errno), fd);
  }
  if (::listen(fd, 8) != 0) {
    int e = errno;
    ::unlink(paths->socket.c_str());
    return fail("listen " + paths->socket + ": " + ErrorText(e), fd);
  }
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    int e = errno;
    ::unlink(paths->socket.c_str());
    return fail("pipe: " + ErrorText(e), fd);
  }
  return R::Ok(std::make_unique<SocketServer>(std::move(*paths), lockFd, fd, stop[0], stop[1], std::move(handler)));
}

std::optional<std::string> AskInstance(const std::string& name, const std::string& command, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto paths = channelPaths(name, false);
  if (!paths.ok()) return std::nullopt;
  // connect() would follow a link: only a socket itself is asked.
  struct stat st {};
  if (::lstat(paths->socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr;
  fillAddress(paths->socket, addr);
  std::optional<std::string> answer;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // A full backlog: the server is busy with others; try again shortly.
    if ((errno == EAGAIN || errno == EINTR) && msLeft(deadline) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, msLeft(deadline))));
      continue;
    }
    ::close(fd);
    return std::nullopt;  // ECONNREFUSED: a stale socket, nobody serves it
  }
  if (peerIsUs(fd) && writeAll(fd, firstLine(command) + "\n", deadline)) answer = readLine(fd, deadline);
  ::close(fd);
  return answer;
}

}  // namespace platform
