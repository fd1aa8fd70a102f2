// portal-server: the bundled authentication server. It stands in for a
// campus gateway on loopback, for the client's tests and for trying the
// client by hand (see --help).

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "app.h"
#include "common/console.h"
#include "common/result.h"
#include "front.h"
#include "options.h"
#include "request_log.h"
#include "side_files.h"
#include "state.h"
#include "tls.h"
#include "udp_beat.h"

using namespace portalserver;

namespace {

// One listening port and the roles it serves, relayed by the front to its
// own internal HTTP server.
struct PortGroup {
  int port = 0;
  int roles = 0;
  bool plain = false;
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int boundPort = 0;
};

// The ports the roles ended up on (they differ from the options for port 0).
struct BoundPorts {
  int portal = 0;
  int side = 0;
  int gateway = 0;
};

int fail(const std::string& msg) {
  common::Err("portal-server: " + msg + "\n");
  return 1;
}

int printHelp(const std::string& help) {
  common::Out(help);
  return 0;
}

// Signals are taken by sigwait at the end, so every thread started from here
// on inherits the block. A client that hangs up must not kill the server.
sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

void waitForStopSignal(const sigset_t& stopSignals) {
  int sig = 0;
  sigwait(&stopSignals, &sig);
}

// A certificate only when some port speaks TLS; null otherwise.
common::Result<SSL_CTX*> makeTls(const Options& opts) {
  if (!opts.https && !opts.dual) return common::Result<SSL_CTX*>::Ok(nullptr);
  std::string error;
  SSL_CTX* tls = MakeSelfSignedContext(opts.addr, &error);
  if (!tls) return common::Result<SSL_CTX*>::Err("TLS certificate: " + error);
  return common::Result<SSL_CTX*>::Ok(tls);
}

// Roles that share a port number share one listener; port 0 always gets a
// listener of its own.
std::vector<PortGroup> groupRolesByPort(const Options& opts) {
  std::vector<PortGroup> groups;
  auto addRole = [&](int port, int role, bool plain, bool withTls) {
    for (auto& g : groups) {
      if (port != 0 && g.port == port) {
        g.roles |= role;
        g.plain |= plain;
        g.tls |= withTls;
        return;
      }
    }
    PortGroup g;
    g.port = port;
    g.roles = role;
    g.plain = plain;
    g.tls = withTls;
    groups.push_back(std::move(g));
  };
  addRole(opts.portalPort, kRolePortal, !opts.https || opts.dual, opts.https || opts.dual);
  addRole(opts.sidePort, kRoleSide, true, opts.https || opts.dual);
  if (opts.gateway) addRole(opts.gatewayPort, kRoleGateway, true, false);
  return groups;
}

std::unique_ptr<httplib::Server> makeInternalServer(App& app, int roles) {
  auto server = std::make_unique<httplib::Server>();
  // Slow scenarios hold a worker each; keep enough for concurrent tests.
  server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server->set_payload_max_length(64u << 20);
  server->set_read_timeout(10, 0);
  server->set_keep_alive_timeout(5);
  app.install(*server, roles);
  return server;
}

// Binds each group's internal server and its listener on the front, so a
// port already taken shows before anything is served.
common::MaybeError bindHttpPorts(std::vector<PortGroup>& groups, const Options& opts, App& app, Front& front,
                                 BoundPorts* ports) {
  for (auto& g : groups) {
    g.server = makeInternalServer(app, g.roles);
    int internal = g.server->bind_to_any_port(opts.addr);
    if (internal <= 0) return "cannot bind an internal port on " + opts.addr;
    std::string name = g.roles & kRolePortal ? "portal" : g.roles & kRoleSide ? "side" : "gateway";
    auto bound = front.addListener(name, opts.addr, g.port, g.plain, g.tls, opts.addr, internal);
    if (!bound) return bound.error();
    if (!opts.addr6.empty()) {
      auto bound6 = front.addListener(name, opts.addr6, *bound, g.plain, g.tls, opts.addr, internal);
      if (!bound6) return bound6.error();
    }
    g.boundPort = *bound;
    if (g.roles & kRolePortal) ports->portal = g.boundPort;
    if (g.roles & kRoleSide) ports->side = g.boundPort;
    if (g.roles & kRoleGateway) ports->gateway = g.boundPort;
  }
  return std::nullopt;
}

void startHttpPorts(std::vector<PortGroup>& groups) {
  for (auto& g : groups) {
    httplib::Server* s = g.server.get();
    g.thread = std::thread([s] { s->listen_after_bind(); });
  }
}

void stopHttpPorts(std::vector<PortGroup>& groups) {
  for (auto& g : groups) {
    g.server->stop();
    if (g.thread.joinable()) g.thread.join();
  }
}

// The line that tells a caller the server is ready: every port as bound,
// and where the control token lies.
std::string readyLine(const Options& opts, const BoundPorts& ports, int udpPort, bool tls,
                      const std::string& tokenFile) {
  std::string ready = "portal-server listening on " + opts.addr + " portal=" + std::to_string(ports.portal) +
                      " side=" + std::to_string(ports.side) + " udp=" + std::to_string(udpPort);
  if (opts.gateway) ready += " gateway=" + std::to_string(ports.gateway);
  if (!opts.addr6.empty()) ready += " addr6=" + opts.addr6;
  if (tls) ready += opts.https ? " tls=portal,side" : " tls=dual";
  ready += " control-token=" + tokenFile;
  return ready;
}

// A fresh control token: 32 random bytes as hex.
common::Result<std::string> newControlToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return common::Result<std::string>::Err("no random bytes for the token");
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return common::Result<std::string>::Ok(token);
}

// Writes the token where only this user can read it: the file given, made
// anew with mode 0600 (never through a link), or one in a new private
// directory. Returns the file's path.
common::Result<std::string> writeControlToken(const Options& opts, const std::string& token) {
  using R = common::Result<std::string>;
  std::string path = opts.controlTokenFile;
  if (path.empty()) {
    char dir[] = "/tmp/portal-server-XXXXXX";
    if (!::mkdtemp(dir)) return R::Err(std::string("mkdtemp: ") + std::strerror(errno));
    path = std::string(dir) + "/control-token";
  }
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return R::Err("cannot write the control token to " + path + ": " + std::strerror(errno));
  const std::string line = token + "\n";
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  if (::close(fd) != 0 || !ok) return R::Err("cannot write the control token to " + path);
  return R::Ok(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::string help, error;
  auto parsed = ParseOptions(argc, argv, &help, &error);
  if (!parsed) return help.empty() ? fail(error) : printHelp(help);
  const Options opts = *parsed;
  const sigset_t stopSignals = blockStopSignals();

  auto state = State::Make(opts);
  if (!state) return fail(state.error());
  RequestLog log(opts.logFile, opts.verbose, &error);
  if (!error.empty()) return fail(error);
  auto tls = makeTls(opts);
  if (!tls) return fail(tls.error());
  SideFiles files(opts.filesDir);
  Front front(*tls);
  App app(opts, **state, log, files, front);
  auto token = newControlToken();
  if (!token) return fail(token.error());
  auto tokenFile = writeControlToken(opts, *token);
  if (!tokenFile) return fail(tokenFile.error());
  app.setControlToken(*token);

  std::vector<PortGroup> groups = groupRolesByPort(opts);
  BoundPorts ports;
  if (auto err = bindHttpPorts(groups, opts, app, front, &ports)) return fail(*err);
  app.setPortalPort(ports.portal);
  UdpBeat udp(**state, log);
  auto udpPort = udp.bind(opts.addr, opts.udpPort);
  if (!udpPort) return fail(udpPort.error());

  startHttpPorts(groups);
  front.start();
  udp.start();
  common::OutLine(readyLine(opts, ports, *udpPort, *tls != nullptr, *tokenFile));

  waitForStopSignal(stopSignals);
  app.stop();
  front.stop();
  stopHttpPorts(groups);
  udp.stop();
  if (*tls) SSL_CTX_free(*tls);
  if (opts.controlTokenFile.empty()) {
    // The private directory made at start goes with the server.
    ::unlink(tokenFile->c_str());
    ::rmdir(tokenFile->substr(0, tokenFile->rfind('/')).c_str());
  }
  common::OutLine("portal-server stopped");
  return 0;
}
