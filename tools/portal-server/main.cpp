// portal-server: the bundled authentication server. It stands in for a
// campus gateway on loopback, for the client's tests and for trying the
// client by hand (see --help).

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include <httplib.h>

#include "app.h"
#include "front.h"
#include "options.h"
#include "request_log.h"
#include "side_files.h"
#include "state.h"
#include "tls.h"
#include "udp_beat.h"

using namespace portalserver;

namespace {

struct PortGroup {
  int port = 0;
  int roles = 0;
  bool plain = false;
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int boundPort = 0;
};

int fail(const std::string& msg) {
  std::fprintf(stderr, "portal-server: %s\n", msg.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string help, error;
  auto parsed = ParseOptions(argc, argv, &help, &error);
  if (!parsed) {
    if (!help.empty()) {
      std::fputs(help.c_str(), stdout);
      return 0;
    }
    return fail(error);
  }
  const Options opts = *parsed;

  // Signals are taken by sigwait below, so every thread started from here
  // on inherits the block. A client that hangs up must not kill the server.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto state = State::Make(opts);
  if (!state) return fail(state.error());
  RequestLog log(opts.logFile, opts.verbose, &error);
  if (!error.empty()) return fail(error);

  SSL_CTX* tls = nullptr;
  if (opts.https || opts.dual) {
    tls = MakeSelfSignedContext(opts.addr, &error);
    if (!tls) return fail("TLS certificate: " + error);
  }
  SideFiles files(opts.filesDir);
  Front front(tls);
  App app(opts, **state, log, files, front);

  // Roles that share a port number share one listener.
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

  int portalPort = 0, sidePort = 0, gatewayPort = 0;
  for (auto& g : groups) {
    g.server = std::make_unique<httplib::Server>();
    // Slow scenarios hold a worker each; keep enough for concurrent tests.
    g.server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    g.server->set_payload_max_length(64u << 20);
    g.server->set_read_timeout(10, 0);
    g.server->set_keep_alive_timeout(5);
    app.install(*g.server, g.roles);
    int internal = g.server->bind_to_any_port(opts.addr);
    if (internal <= 0) return fail("cannot bind an internal port on " + opts.addr);
    std::string name = g.roles & kRolePortal ? "portal" : g.roles & kRoleSide ? "side" : "gateway";
    auto bound = front.addListener(name, opts.addr, g.port, g.plain, g.tls, opts.addr, internal);
    if (!bound) return fail(bound.error());
    g.boundPort = *bound;
    if (g.roles & kRolePortal) portalPort = g.boundPort;
    if (g.roles & kRoleSide) sidePort = g.boundPort;
    if (g.roles & kRoleGateway) gatewayPort = g.boundPort;
  }
  app.setPortalPort(portalPort);

  UdpBeat udp(**state, log);
  auto udpPort = udp.bind(opts.addr, opts.udpPort);
  if (!udpPort) return fail(udpPort.error());

  for (auto& g : groups) {
    httplib::Server* s = g.server.get();
    g.thread = std::thread([s] { s->listen_after_bind(); });
  }
  front.start();
  udp.start();

  std::string ready = "portal-server listening on " + opts.addr + " portal=" + std::to_string(portalPort) +
                      " side=" + std::to_string(sidePort) + " udp=" + std::to_string(*udpPort);
  if (opts.gateway) ready += " gateway=" + std::to_string(gatewayPort);
  if (tls) ready += opts.https ? " tls=portal,side" : " tls=dual";
  std::printf("%s\n", ready.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);

  app.stop();
  front.stop();
  for (auto& g : groups) {
    g.server->stop();
    if (g.thread.joinable()) g.thread.join();
  }
  udp.stop();
  if (tls) SSL_CTX_free(tls);
  std::printf("portal-server stopped\n");
  std::fflush(stdout);
  return 0;
}
