// The window's cost beside a bare GLFW + ImGui window drawing one label, all
// under an Xvfb of their own:
//   - time from process start to the first drawn frame (median of 5 starts),
//     the client's frame showing the form with its Chinese text;
//   - resident memory once idle, and CPU time spent idling;
//   - the client's resident memory after a login and logout through the
//     window, and after many more: the slope says whether it grows.
// The goals are printed beside the ratios; nothing is asserted.
//
//   bench_window [idle-seconds [logins [starts]]]   (defaults: 30, 100, 5)
//
// ROZ_BENCH_CLIENT names another build of the client to measure, and
// ROZ_BENCH_BASELINE an older one to measure beside it in the same run, for
// a before-and-after under the same conditions. Run it inside a
// loopback-only namespace, like the tests:
//   unshare -rn bash -c 'ip link set lo up && ./bench_window'
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance.h"
#include "platform/platform.h"
#include "support/portal_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/window_driver_linux.h"
#include "support/xvfb_linux.h"
#include "session/status_texts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::WaitFor;

constexpr double kStartGoal = 1.10;
constexpr double kMemoryGoal = 1.15;
constexpr char kAccount[] = "bench";
constexpr char kPassword[] = "bench-pw";

double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::vector<std::string> fields;
  std::string x;
  while (in >> x) fields.push_back(x);
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  if (fields.size() < 13) return 0;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rssMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Least-squares slope of y over 0, 1, 2, ...
double slope(const std::vector<double>& y) {
  const double n = static_cast<double>(y.size());
  if (n < 2) return 0;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    const double x = static_cast<double>(i);
    sx += x;
    sy += y[i];
    sxx += x * x;
    sxy += x * y[i];
  }
  return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_window: %s\n", why.c_str());
  std::exit(1);
}

struct FirstFrame {
  double ms = 0;
  int cjk = -1;  // Chinese characters the frame could draw; -1: not said
};

// Starts the program and waits for the line its first drawn frame prints.
FirstFrame timeFirstFrame(const std::string& program, const std::string& outPath) {
  testsupport::WindowProgram p;
  const auto t0 = Clock::now();
  if (auto err = p.start({program}, outPath, "/dev/null")) fail(*err);
  std::string line;
  const bool drawn = WaitFor(
      [&] {
        const std::string out = p.output();
        const size_t at = out.find("[frame] first");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        line = out.substr(at, out.find('\n', at) - at);
        return true;
      },
      60s, 1ms);
  FirstFrame f;
  f.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  p.kill();
  // The X server tidies up after the window; the next start should not
  // wait for that.
  std::this_thread::sleep_for(300ms);
  if (!drawn) fail(program + " drew no frame");
  std::sscanf(line.c_str(), "[frame] first cjk=%d", &f.cjk);
  return f;
}

struct LoginMemory {
  double idleBefore = 0;          // MiB, before the first login
  std::vector<double> afterEach;  // MiB after each login and logout
};

// Logs in and out through the window, as many times as asked, and reads
// the resident memory after each round.
LoginMemory loginRounds(const std::string& program, const std::string& outPath, int rounds,
                        testsupport::ScopedEnv& env) {
  testsupport::PortalServerOptions so;
  so.gateway = true;
  so.accounts = {{kAccount, kPassword}};
  testsupport::PortalServer srv(so);
  if (auto err = srv.start()) fail("the bundled server did not start: " + *err);
  // Discovery finds the server through the gateway, as on a real network.
  env.set("ROZ_PROBE_CONNECTTEST_URL", srv.gatewayURL("/connecttest.txt"));
  env.set("ROZ_PROBE_WEBSITE_URL", srv.gatewayURL("/"));
  env.set("ROZ_PROBE_FIXED_URL", srv.gatewayURL(""));
  env.set("ROZ_E2E_LAYOUT", "1");

  testsupport::WindowProgram p;
  if (auto err = p.start({program}, outPath, "/dev/null")) fail(*err);
  const std::string configured = "[Portal] 配置: " + srv.addr() + ":" + std::to_string(srv.portalPort());
  if (!WaitFor([&] { return p.layout().count("login") && p.printed(configured); }, 60s, 20ms) ||
      !WaitFor([&] { return !testsupport::FindWindow("^上网认证$").empty(); }, 30s, 50ms)) {
    fail("the window did not find the server:\n" + p.output());
  }
  std::this_thread::sleep_for(1s);
  LoginMemory m;
  m.idleBefore = rssMiB(p.pid());

  auto rects = p.layout();
  testsupport::ClickAt(rects["account"]);
  testsupport::TypeText(kAccount);
  testsupport::ClickAt(rects["password"]);
  testsupport::TypeText(kPassword);
  const auto status = [] { return platform::AskInstance("rozivoveru", "status", 2000).value_or(""); };
  const std::string online = session::StatusAnswer(auth::kOnline), idle = session::StatusAnswer(auth::kIdle);
  for (int i = 0; i < rounds; ++i) {
    testsupport::ClickAt(rects["login"], 30ms);
    if (!WaitFor([&] { return status() == online; }, 20s, 5ms)) {
      fail("login " + std::to_string(i + 1) + " did not end online:\n" + p.output());
    }
    testsupport::ClickAt(rects["logout"], 30ms);
    if (!WaitFor([&] { return status() == idle; }, 20s, 5ms)) {
      fail("logout " + std::to_string(i + 1) + " did not end:\n" + p.output());
    }
    std::this_thread::sleep_for(100ms);  // the window draws the outcome
    m.afterEach.push_back(rssMiB(p.pid()));
  }
  p.stop();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int logins = argc > 2 ? std::max(2, std::atoi(argv[2])) : 100;
  const int starts = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const auto setting = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // The programs side by side: the client, an older client to compare with
  // when asked (ROZ_BENCH_BASELINE), and last the floor.
  struct Program {
    std::string path, name;
  };
  std::vector<Program> programs;
  const std::string client = setting("ROZ_BENCH_CLIENT").empty() ? ROZIVOVERU_BIN : setting("ROZ_BENCH_CLIENT");
  programs.push_back({client, "client"});
  if (!setting("ROZ_BENCH_BASELINE").empty()) programs.push_back({setting("ROZ_BENCH_BASELINE"), "baseline"});
  programs.push_back({BARE_WINDOW_BIN, "bare"});
  const size_t n = programs.size(), floor = n - 1;

  testsupport::Xvfb xvfb;
  if (!xvfb.start("800x600x24")) fail("Xvfb did not start");
  testsupport::TempDir home("roz-bench-window");
  testsupport::ScopedEnv env;
  env.set("DISPLAY", xvfb.display());
  env.set("HOME", home.path());
  env.set("TMPDIR", home.path());
  env.set("XDG_RUNTIME_DIR", home.path());  // the one-client channel of this run
  env.set("LOCALAPPDATA", home / "local");
  env.set("APPDATA", home / "roaming");
  env.set("ROZ_REPORT_FIRST_FRAME", "1");
  // Discovery reaches nothing; no tray (no session bus).
  env.set("ROZ_PROBE_CONNECTTEST_URL", "http://127.0.0.1:9/connecttest.txt");
  env.set("ROZ_PROBE_WEBSITE_URL", "http://127.0.0.1:9/");
  env.set("ROZ_PROBE_FIXED_URL", "http://127.0.0.1:9");
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.unset("ROZ_FONT");

  // Start-up, taking turns. A client's very first start also writes its
  // font copy to TMPDIR; it is reported apart.
  std::vector<std::vector<double>> startMs(n);
  FirstFrame firstEver;
  int cjk = -1;
  for (int run = 0; run <= starts; ++run) {
    for (size_t p = 0; p < n; ++p) {
      // A file of its own each time: an old one already holds the line.
      const FirstFrame f =
          timeFirstFrame(programs[p].path, home / ("start-" + std::to_string(run) + "-" + std::to_string(p) + ".out"));
      if (run == 0) {
        if (p == 0) firstEver = f;
        continue;
      }
      startMs[p].push_back(f.ms);
      if (p == 0) cjk = f.cjk;
    }
  }

  // Idle: all side by side, settled, then measured over the same time.
  std::vector<double> rss(n), idleCpuMs(n);
  {
    std::vector<testsupport::WindowProgram> live(n);
    for (size_t p = 0; p < n; ++p) {
      // Two clients at once need a one-client channel each.
      const std::string runtime = home / ("run" + std::to_string(p));
      if (auto err = platform::MakeDirs(runtime, 0700)) fail(*err);
      env.set("XDG_RUNTIME_DIR", runtime);
      if (auto err = live[p].start({programs[p].path}, home / ("idle" + std::to_string(p) + ".out"), "/dev/null")) {
        fail(*err);
      }
    }
    for (auto& l : live) {
      if (!WaitFor([&] { return l.printed("[frame] first"); }, 60s, 10ms)) fail("no first frame while idling");
    }
    env.set("XDG_RUNTIME_DIR", home.path());
    std::this_thread::sleep_for(3s);  // discovery gives up, the dialog is drawn
    std::vector<double> cpu0(n);
    for (size_t p = 0; p < n; ++p) {
      rss[p] = rssMiB(live[p].pid());
      cpu0[p] = cpuSeconds(live[p].pid());
    }
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    for (size_t p = 0; p < n; ++p) {
      idleCpuMs[p] = (cpuSeconds(live[p].pid()) - cpu0[p]) * 1000.0;
      live[p].stop();
    }
  }

  const LoginMemory m = loginRounds(client, home / "logins.out", logins, env);

  // One row per measure: each program, then each client against the floor.
  std::vector<double> start(n);
  for (size_t p = 0; p < n; ++p) start[p] = median(startMs[p]);
  const auto row = [&](const std::string& label, const std::vector<double>& v, const char* unit, bool ratios,
                       const std::string& goal) {
    std::printf("%-36s", label.c_str());
    for (double x : v) std::printf(" %10.1f %-3s", x, unit);
    for (size_t p = 0; p < floor; ++p) {
      if (ratios) {
        std::printf(" %9.2fx", v[p] / v[floor]);
      } else {
        std::printf(" %10s", "");
      }
    }
    std::printf("   %s\n", goal.c_str());
  };
  std::printf("window benchmark (Xvfb %s, Mesa llvmpipe)\n%-36s", xvfb.display().c_str(), "");
  for (const Program& p : programs) std::printf(" %14s", p.name == "bare" ? "bare GLFW+ImGui" : p.name.c_str());
  for (size_t p = 0; p < floor; ++p) std::printf(" %10s", (programs[p].name + "/bare").c_str());
  std::printf("\n");
  char label[64];
  std::snprintf(label, sizeof label, "start to first frame (median of %d)", starts);
  row(label, start, "ms", true, "goal <= " + std::to_string(kStartGoal).substr(0, 4) + "x");
  row("RSS when idle", rss, "MiB", true, "goal <= " + std::to_string(kMemoryGoal).substr(0, 4) + "x");
  std::snprintf(label, sizeof label, "CPU time over %d s idle", idleSeconds);
  row(label, idleCpuMs, "ms", false, "goal: 0 ms");
  if (cjk >= 0) {
    std::printf("client's first frame: the form with %d Chinese characters\n", cjk);
  } else {
    std::printf("client's first frame: the client does not say what it holds (an older client)\n");
  }
  std::printf("client's first start ever (it writes its font copy): %.1f ms\n", firstEver.ms);
  std::printf("client memory through the window's own login and logout (%d rounds)\n", logins);
  std::printf("  %-42s %9.1f MiB\n", "RSS before the first login", m.idleBefore);
  std::printf("  %-42s %9.1f MiB\n", "RSS after the first login and logout", m.afterEach.front());
  std::printf("  %-42s %9.1f MiB\n", ("RSS after " + std::to_string(logins) + " of them").c_str(), m.afterEach.back());
  const std::vector<double> laterHalf(m.afterEach.begin() + m.afterEach.size() / 2, m.afterEach.end());
  std::printf("  %-42s %9.2f KiB   goal: no growth\n", "slope per login (least squares, all)",
              slope(m.afterEach) * 1024.0);
  std::printf("  %-42s %9.2f KiB\n", "slope per login (the later half)", slope(laterHalf) * 1024.0);
  return 0;
}
