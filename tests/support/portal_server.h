// The bundled authentication server (tools/portal-server) as a test fixture.
//
// On Linux start() launches the built server binary on a free loopback
// address 127.0.0.N (one whose fixed ports 8090 and 3335 are free), so test
// programs run side by side, and waits for its ready line; the destructor
// stops it and fails the test if the server did not end cleanly (a crash or a
// sanitizer report).
//
// When ROZ_TEST_SERVER_ADDR is set (the Windows tests under Wine, where the
// server runs natively on the Linux side) start() attaches to that running
// server instead: ROZ_TEST_SERVER_PORT gives its portal port (default 8080)
// and ROZ_TEST_SERVER_GATEWAY_PORT its probe port (default 80). Start that
// server with --dual --gateway so both schemes and the probes work. Attaching
// resets it, so each test starts from a clean log and scenario; the test's
// accounts and scenarios are handed over through the control port after each
// reset. Options that only a server of its own can honour (https, filesDir,
// extraArgs) make start() fail with a clear message.
//
// The control requests go to the side port over plain HTTP, with the token
// the server wrote to its token file (controlHeaders); attached to an
// outside server, the token comes from ROZ_TEST_SERVER_TOKEN.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "support/temp_dir.h"

namespace testsupport {

class ChildProcess;  // Linux only (support/child_process_linux.h)

struct PortalServerOptions {
  int portalPort = 8080;
  bool https = false;    // --https: TLS on the portal port, TLS or plain on 8090
  bool dual = false;     // --dual: TLS or plain on the portal port
  bool gateway = false;  // --gateway on gatewayPort
  int gatewayPort = 80;
  // --addr6 ::1: the TCP ports also on the IPv6 loopback address. That
  // address is one for every program, so such servers run one at a time
  // (start() waits for a lock file that the server holds until it stops).
  bool ipv6Loopback = false;
  std::string filesDir;                                       // --files; empty: the built-in side files
  std::vector<std::pair<std::string, std::string>> accounts;  // empty: demo / demo123
  std::vector<std::string> scenarios;                         // --scenario, in order
  std::vector<std::string> extraArgs;
};

class PortalServer {
 public:
  static constexpr int kSidePort = 8090;
  static constexpr int kUdpPort = 3335;

  explicit PortalServer(PortalServerOptions opts = {});
  ~PortalServer();
  PortalServer(const PortalServer&) = delete;
  PortalServer& operator=(const PortalServer&) = delete;

  common::MaybeError start();
  // Stops a server this object started (SIGTERM) and returns its exit status,
  // -1 when it had to be killed; 0 when attached or not running.
  int stop();
  bool external() const { return external_; }

  const std::string& addr() const { return addr_; }
  int portalPort() const { return opts_.portalPort; }
  int gatewayPort() const { return opts_.gatewayPort; }
  // "http://127.0.0.N:8080", or https with PortalServerOptions::https.
  std::string baseURL() const;
  std::string sideURL(bool https = false) const;
  std::string gatewayURL(const std::string& path = "/connecttest.txt") const;

  // The header lines a control request needs ("X-Control-Token: ...").
  std::vector<std::string> controlHeaders() const;
  // The file the server wrote its token to (empty when attached).
  std::string controlTokenFile() const;

  // POST /__control/scenario; see the server's --help for the document.
  common::MaybeError setScenario(const nlohmann::json& scenario);
  common::MaybeError reset();
  // GET /__control/log: every entry ("http" and "udp"), in arrival order. A
  // failed read fails the test and gives an empty array.
  nlohmann::json log(const std::string& kind = "");
  nlohmann::json requests() { return log("http"); }
  nlohmann::json beats() { return log("udp"); }
  // The HTTP entries of one endpoint ("challenge", "login", "side", ...).
  nlohmann::json requestsTo(const std::string& endpoint);
  nlohmann::json state();

  // What the server printed so far (for failure messages).
  std::string output() const;

 private:
  common::MaybeError spawnOn(const std::string& addr, bool* bindFailed);
  common::MaybeError lockIpv6Loopback();

  PortalServerOptions opts_;
  std::string addr_;
  bool external_ = false;
  // The server this object started, until it is stopped. A shared_ptr, so
  // that neither this header nor the Windows build (which starts no server)
  // needs the type.
  std::shared_ptr<ChildProcess> child_;
  std::optional<TempDir> dir_;  // its output and log
  std::string outPath_;
  int ipv6Lock_ = -1;  // the lock file of ipv6Loopback, while the server runs
  std::string token_;
};

// One HTTP exchange for tests: no proxy, no redirects followed, certificate
// and host name not verified. headers are "Name: value" lines.
struct HttpReply {
  long status = 0;  // 0 when the exchange failed
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string error;                                         // transport error text
  std::string header(const std::string& name) const;         // first match, any letter case
};
HttpReply Fetch(const std::string& method, const std::string& url, const std::string& body = "",
                const std::vector<std::string>& headers = {}, long timeoutMs = 10000);

}  // namespace testsupport
