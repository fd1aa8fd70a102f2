// An unattended soak: the real console mode (`rozivoveru --login`) against
// the bundled server, which drops the sessions now and then, fails one
// answer now and then and is restarted now and then (down for 2 s, back on
// the same address), for a number of seconds. It prints how long the
// account was offline beyond what the back-off allows (goal 0) and the
// requests the client sent per hour (bounded by the back-off). Nothing is
// asserted; the exit status is 1 only when the run itself could not be made.
//
//   bench_soak [seconds=1800] [seed=1]
//
// Run it in a namespace holding only loopback (scripts/bench.sh does, and
// ./dev test runs a short one).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "config/config.h"
#include "support/child_process_linux.h"
#include "support/portal_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kPassword[] = "Soak-4x!pw";
// The client's durations for the run: a beat every 200 ms, a first pause
// of 200 ms doubling up to 60 times that (the console's test switch sets
// the longest pause so).
constexpr auto kBeat = 200ms;
constexpr auto kFirstPause = 200ms;
constexpr auto kMaxPause = kFirstPause * 60;

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 1800;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1u;
  std::mt19937 rng(seed);

  testsupport::PortalServerOptions so;
  so.accounts = {{"soak", kPassword}};
  so.scenarios = {"udp_session", "gateway_online"};
  so.gateway = true;
  testsupport::PortalServer srv(so);
  if (auto err = srv.start()) {
    std::fprintf(stderr, "bench_soak: cannot start the bundled server: %s\n", err->c_str());
    return 1;
  }

  testsupport::TempDir dir{"roz-soak"};
  const fs::path root(dir.path());
  for (const char* d : {"home", "tmp", "local", "roaming", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + (root / "home").string(),
      "TMPDIR=" + (root / "tmp").string(),
      "LOCALAPPDATA=" + (root / "local").string(),
      "APPDATA=" + (root / "roaming").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "ROZ_PROBE_CONNECTTEST_URL=" + srv.gatewayURL("/connecttest.txt"),
      "ROZ_PROBE_WEBSITE_URL=" + srv.gatewayURL("/"),
      "ROZ_PROBE_FIXED_URL=" + srv.gatewayURL(""),
      "ROZ_HEARTBEAT_FIRST_MS=" + std::to_string(kBeat.count()),
      "ROZ_HEARTBEAT_PERIOD_MS=" + std::to_string(kBeat.count()),
      "ROZ_RELOGIN_PAUSE_MS=" + std::to_string(kFirstPause.count()),
      "ROZ_PORTAL_PROBE_MS=1000",
  };
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  }
  {
    // Settings as the window saves them with 记住密码.
    testsupport::ScopedEnv local("LOCALAPPDATA", (root / "local").string());
    config::Config c = config::DefaultConfig();
    c.ServerIPAddress = srv.addr() + ":" + std::to_string(srv.portalPort());
    c.Account = "soak";
    c.Password = kPassword;
    c.SavePwd = 1;
    if (auto err = config::NewConfigManager(build::kConfigKey).Save(c)) {
      std::fprintf(stderr, "bench_soak: cannot save the settings: %s\n", err->c_str());
      return 1;
    }
  }

  testsupport::ChildOptions o;
  o.argv = {ROZ_EXE, "--login"};
  o.env = env;
  o.out = (root / "soak.out").string();
  o.err = (root / "soak.err").string();
  o.dir = root.string();
  testsupport::ChildProcess client;
  if (client.start(o)) {
    std::fprintf(stderr, "bench_soak: cannot start %s\n", ROZ_EXE);
    return 1;
  }

  const auto online = [&] { return srv.state()["online"].dump().find("\"soak\"") != std::string::npos; };
  // Offline time is allowed after each fault: the heartbeat that notices
  // it, the pause the policy takes, the login itself, and 1 s of slack
  // for a loaded machine. What is offline beyond that counts.
  const auto allowance = kBeat * 2 + kMaxPause + 1s;
  const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
  auto nextFault = start + 5s;
  std::uniform_int_distribution<int> gap(3000, 12000), kind(0, 5);
  Clock::time_point offlineSince{}, lastFault = start;
  bool wasOnline = false;
  std::chrono::milliseconds offline{0}, beyond{0};
  int faults = 0, outages = 0, restarts = 0;
  size_t requests = 0;
  const auto countRequests = [&] {
    for (const char* ep : {"challenge", "login", "logout"}) requests += srv.requestsTo(ep).size();
  };
  while (Clock::now() < end && client.running()) {
    const auto now = Clock::now();
    const bool on = online();
    if (!on && wasOnline) offlineSince = now;
    if (on && !wasOnline && offlineSince != Clock::time_point{}) {
      const auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(now - offlineSince);
      offline += gone;
      ++outages;
      // Measured from the fault that caused it, when one came just before.
      const auto since = offlineSince - lastFault < allowance ? lastFault : offlineSince;
      const auto over = std::chrono::duration_cast<std::chrono::milliseconds>(now - since - allowance);
      if (over.count() > 0) beyond += over;
    }
    wasOnline = on;
    if (now >= nextFault) {
      ++faults;
      lastFault = now;
      countRequests();  // the log goes with a reset
      const int k = kind(rng);
      if (k == 5) {
        // The server goes away and comes back: sessions, log and all.
        const std::string addr = srv.addr();
        srv.stop();
        std::this_thread::sleep_for(2s);
        if (auto err = srv.start()) {
          std::fprintf(stderr, "bench_soak: the bundled server did not come back: %s\n", err->c_str());
          break;
        }
        if (srv.addr() != addr) {
          std::fprintf(stderr, "bench_soak: the bundled server came back on %s, not %s\n", srv.addr().c_str(),
                       addr.c_str());
          break;
        }
        ++restarts;
        // Its absence is not the client's: the allowance runs from its return.
        lastFault = Clock::now();
        nextFault = Clock::now() + std::chrono::milliseconds(gap(rng));
        continue;
      }
      nlohmann::json once;
      if (k == 0) once = {{"status", 503}, {"body", "<html>503</html>"}};
      if (k == 1) once = {{"body", ""}};
      if (k == 2) once = {{"drop", true}};
      if (k == 3) once = {{"body", "E2531: challenge expired"}};
      // Every fault drops the sessions; most also spoil the next answer.
      (void)srv.reset();
      if (k != 4) {
        once["times"] = 1;
        (void)srv.setScenario({{"merge", true}, {"routes", {{"login", once}}}});
      }
      nextFault = now + std::chrono::milliseconds(gap(rng));
    }
    std::this_thread::sleep_for(50ms);
  }
  countRequests();
  const bool stillRunning = client.running();
  ::kill(client.pid(), SIGTERM);
  client.wait(30s);

  const double hours = std::chrono::duration<double>(Clock::now() - start).count() / 3600.0;
  std::printf("soak: %d s, %d faults (%d restarts of the server), %d outages, client %s\n", seconds, faults, restarts,
              outages, stillRunning ? "running to the end" : "ENDED EARLY");
  std::printf("  offline in all            %8.1f s\n", offline.count() / 1000.0);
  std::printf("  offline beyond back-off   %8.1f s   (goal 0; allowed per outage: %.1f s)\n", beyond.count() / 1000.0,
              std::chrono::duration<double>(allowance).count());
  std::printf("  requests per hour         %8.0f     (challenge, login, logout; heartbeats not counted)\n",
              requests / hours);
  return 0;
}
