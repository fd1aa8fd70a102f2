// The window's cost beside a bare GLFW + ImGui window drawing one label, all
// under an Xvfb of their own:
//   - time from process start to the first drawn frame (median of 5 starts),
//     the client's frame showing the form with its Chinese text;
//   - resident memory once idle, and CPU time spent idling;
//   - the client's resident memory after a login and logout through the
//     window, and after many more: the slope says whether it grows;
//   - the client hidden in the tray (a private session bus with a tray
//     watcher) after a login through the window: its resident memory, where
//     it sits by mapping, and the wake-ups of its threads while it idles
//     there (the heartbeat is switched out of the interval);
//   - the first frame after the tray's 显示主界面, beside the first at start;
//   - the console mode (--login) online: its resident memory and whether a
//     GL, X or D-Bus library is mapped into it.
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
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <map>

#include "build_config.h"
#include "config/config.h"
#include "platform/instance.h"
#include "platform/platform.h"
#include "support/child_process_linux.h"
#include "support/dbus_session.h"
#include "support/portal_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/window_driver_linux.h"
#include "support/xvfb_linux.h"
#include "proc_memory.h"
#include "session/status_texts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::rssByMapping;
using bench::rssMiB;
using testsupport::WaitFor;

constexpr double kStartGoal = 1.10;
constexpr double kMemoryGoal = 1.15;
constexpr double kHiddenGoalMiB = 20;
constexpr double kShownAgainGoal = 1.2;
constexpr double kConsoleGoalMiB = 12;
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

// Context switches (voluntary and not) so far: of the main thread, and of
// every thread of the process.
std::pair<long, long> wakeups(pid_t pid) {
  const auto read = [](const std::string& path) {
    std::ifstream f(path);
    std::string line;
    long n = 0;
    while (std::getline(f, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) n += std::stol(line.substr(line.find(':') + 1));
    }
    return n;
  };
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  long all = 0;
  for (const auto& e : std::filesystem::directory_iterator(task)) all += read(e.path().string() + "/status");
  return {read(task + "/" + std::to_string(pid) + "/status"), all};
}

// The shared libraries of the window's stacks mapped into the process.
std::vector<std::string> windowLibraries(pid_t pid) {
  static const char* const kNames[] = {"libGL.so",  "libGLX",  "libGLdispatch", "libOpenGL", "libEGL",     "libX11.so",
                                       "libxcb.so", "libglfw", "libdbus-1",     "swrast",    "libgallium", "libLLVM"};
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(f, line)) {
    const size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    for (const char* n : kNames) {
      if (file.find(n) != std::string::npos && std::find(found.begin(), found.end(), file) == found.end()) {
        found.push_back(file);
      }
    }
  }
  return found;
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
    // The channel answers from the auth module, which may be idle a moment
    // before the window has drawn 登录 usable again; under load a click can
    // land in that moment and is then tried again.
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      testsupport::ClickAt(rects["login"], 30ms);
      up = WaitFor([&] { return status() == online; }, 10s, 5ms);
    }
    if (!up) fail("login " + std::to_string(i + 1) + " did not end online:\n" + p.output());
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

// Settings as after a login with 记住密码, against the bundled server: the
// tray's 登录 and the console mode log in with them.
void saveSettings(const testsupport::PortalServer& srv) {
  config::Config c = config::DefaultConfig();
  c.ServerIPAddress = srv.addr() + ":" + std::to_string(srv.portalPort());
  c.PortalServerIP = srv.addr();
  c.PortalServerPort = srv.portalPort();
  c.PortalACID = "1";
  c.Account = kAccount;
  c.Password = kPassword;
  c.SavePwd = 1;
  if (auto err = config::NewConfigManager(build::kConfigKey).Save(c)) fail("cannot save the settings: " + *err);
}

bool online() {
  return platform::AskInstance("rozivoveru", "status", 2000).value_or("") == session::StatusAnswer(auth::kOnline);
}

struct TrayRun {
  double shownMiB = 0, hiddenMiB = 0, hiddenLaterMiB = 0, hiddenAnonMiB = 0;
  std::vector<std::pair<std::string, double>> shownMaps, hiddenMaps;
  long mainWakeups = 0, allWakeups = 0;
  std::vector<double> shownAgainMs;  // empty: the client does not say
};

// The client with a tray: logged in through its window, closed into the
// tray, left there, then shown again from the tray's menu a few times.
TrayRun trayRound(const std::string& program, const std::string& outPath, const std::string& display, int idleSeconds,
                  int cycles, testsupport::ScopedEnv& env) {
  testsupport::SessionBus bus;
  if (auto err = bus.start()) fail("no session bus: " + *err);
  testsupport::SniWatcher watcher(bus.address());
  if (auto err = watcher.start()) fail("no tray watcher: " + *err);
  testsupport::PortalServerOptions so;
  so.accounts = {{kAccount, kPassword}};
  testsupport::PortalServer srv(so);
  if (auto err = srv.start()) fail("the bundled server did not start: " + *err);
  saveSettings(srv);
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  env.set("ROZ_E2E_LAYOUT", "1");
  // No heartbeat within the measured interval: its beats are its own.
  const std::string later = std::to_string((idleSeconds + 120) * 1000);
  env.set("ROZ_HEARTBEAT_FIRST_MS", later);
  env.set("ROZ_HEARTBEAT_PERIOD_MS", later);

  testsupport::WindowProgram p;
  if (auto err = p.start({program}, outPath, "/dev/null")) fail(*err);
  const std::string item = watcher.waitForItem(60s);
  if (item.empty()) fail("the tray never registered:\n" + p.output());
  // The server settled (the search first tries the saved server's own
  // address), then 登录 with the saved account.
  if (!WaitFor(
          [&] {
            return p.layout().count("login") && p.printed("[Portal] 配置: ") &&
                   !testsupport::FindWindow("^上网认证$").empty();
          },
          60s, 20ms)) {
    fail("no window:\n" + p.output());
  }
  std::this_thread::sleep_for(500ms);
  bool up = false;
  for (int attempt = 0; attempt < 3 && !up; ++attempt) {
    testsupport::ClickAt(p.layout()["login"], 30ms);
    up = WaitFor(online, 10s, 5ms);
  }
  if (!up) fail("the login did not end online:\n" + p.output());
  std::this_thread::sleep_for(2s);
  TrayRun r;
  r.shownMiB = rssMiB(p.pid());
  r.shownMaps = rssByMapping(p.pid());

  const auto hide = [&] {
    const std::string win = testsupport::FindWindow("^上网认证$");
    if (win.empty() || !testsupport::RequestClose(display, win)) fail("no window to close:\n" + p.output());
    if (!WaitFor([] { return testsupport::FindWindow("^上网认证$").empty(); }, 20s, 5ms)) fail("the window stayed");
  };
  hide();
  std::this_thread::sleep_for(3s);
  r.hiddenMiB = rssMiB(p.pid());
  r.hiddenAnonMiB = bench::statusMiB(p.pid(), "RssAnon");
  r.hiddenMaps = rssByMapping(p.pid());
  const auto w0 = wakeups(p.pid());
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const auto w1 = wakeups(p.pid());
  r.mainWakeups = w1.first - w0.first;
  r.allWakeups = w1.second - w0.second;
  r.hiddenLaterMiB = rssMiB(p.pid());

  auto menu = watcher.menu(item);
  if (!menu.ok()) fail("no tray menu: " + menu.error());
  int showId = -1;
  for (const auto& e : *menu) {
    if (e.label == "显示主界面") showId = e.id;
  }
  for (int i = 1; i <= cycles; ++i) {
    const std::string line = "[frame] shown " + std::to_string(i) + " ";
    const auto t0 = Clock::now();
    if (auto err = watcher.click(item, showId)) fail("the tray's 显示主界面: " + *err);
    if (!WaitFor([&] { return p.printed(line); }, i == 1 ? 10s : 60s, 1ms)) {
      if (i == 1 && !testsupport::FindWindow("^上网认证$").empty()) break;  // shown, but it does not say when
      fail("no frame after 显示主界面:\n" + p.output());
    }
    r.shownAgainMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(500ms);
    hide();
    std::this_thread::sleep_for(500ms);
  }
  p.stop();
  env.unset("ROZ_HEARTBEAT_FIRST_MS");
  env.unset("ROZ_HEARTBEAT_PERIOD_MS");
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  return r;
}

struct ConsoleRun {
  double rssMiB = 0, anonMiB = 0;
  std::vector<std::string> libraries;
  std::vector<std::pair<std::string, double>> maps;
};

// The console mode online with the saved settings.
ConsoleRun consoleRound(const std::string& program, const std::string& outPath) {
  testsupport::PortalServerOptions so;
  so.accounts = {{kAccount, kPassword}};
  testsupport::PortalServer srv(so);
  if (auto err = srv.start()) fail("the bundled server did not start: " + *err);
  saveSettings(srv);
  testsupport::ChildProcess c;
  testsupport::ChildOptions o;
  o.argv = {program, "--login"};
  o.out = outPath;
  o.errToOut = true;
  if (auto err = c.start(o)) fail(*err);
  if (!WaitFor(online, 30s, 5ms)) fail("the console mode did not get online:\n" + testsupport::ReadWholeFile(outPath));
  std::this_thread::sleep_for(2s);
  ConsoleRun r;
  r.rssMiB = rssMiB(c.pid());
  r.anonMiB = bench::statusMiB(c.pid(), "RssAnon");
  r.libraries = windowLibraries(c.pid());
  r.maps = rssByMapping(c.pid());
  c.stop();
  return r;
}

// The console mode's floor: one request with plain libcurl, then idle.
ConsoleRun curlFloorRound(const std::string& outPath) {
  testsupport::PortalServer srv;
  if (auto err = srv.start()) fail("the bundled server did not start: " + *err);
  testsupport::ChildProcess c;
  testsupport::ChildOptions o;
  o.argv = {CURL_FLOOR_BIN, "http://" + srv.addr() + ":" + std::to_string(srv.portalPort()) + "/"};
  o.out = outPath;
  o.errToOut = true;
  if (auto err = c.start(o)) fail(*err);
  if (!WaitFor([&] { return !testsupport::ReadWholeFile(outPath).empty(); }, 30s, 5ms)) fail("no request by the floor");
  std::this_thread::sleep_for(2s);
  ConsoleRun r;
  r.rssMiB = rssMiB(c.pid());
  r.anonMiB = bench::statusMiB(c.pid(), "RssAnon");
  c.stop();
  return r;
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

  // Each client in the tray, then in the console mode; settings of their
  // own, saved as after a login with 记住密码.
  env.set("LOCALAPPDATA", home / "tray-local");
  std::vector<TrayRun> tray(floor);
  std::vector<ConsoleRun> console(floor);
  for (size_t p = 0; p < floor; ++p) {
    tray[p] = trayRound(programs[p].path, home / ("tray" + std::to_string(p) + ".out"), xvfb.display(), idleSeconds,
                        starts, env);
    console[p] = consoleRound(programs[p].path, home / ("console" + std::to_string(p) + ".out"));
  }
  const ConsoleRun curlFloor = curlFloorRound(home / "curl-floor.out");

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

  std::printf("the client in the tray (a panel shows it), after a login through its window, heartbeat switched out\n");
  const auto clientRow = [&](const std::string& label, const std::function<std::string(size_t)>& value,
                             const std::string& goal) {
    std::printf("  %-46s", label.c_str());
    for (size_t p = 0; p < floor; ++p) std::printf(" %12s", value(p).c_str());
    std::printf("   %s\n", goal.c_str());
  };
  const auto mib = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", v);
    return std::string(b);
  };
  std::printf("  %-46s", "");
  for (size_t p = 0; p < floor; ++p) std::printf(" %12s", programs[p].name.c_str());
  std::printf("\n");
  clientRow(
      "RSS shown, online", [&](size_t p) { return mib(tray[p].shownMiB); }, "");
  clientRow(
      "RSS hidden in the tray (3 s after hiding)", [&](size_t p) { return mib(tray[p].hiddenMiB); },
      "goal <= " + std::to_string(static_cast<int>(kHiddenGoalMiB)) + " MiB");
  // The rest of the resident set is pages of files (the program and its
  // libraries), which the system shares and can take back without writing.
  clientRow(
      "  of it anonymous (the process's own)", [&](size_t p) { return mib(tray[p].hiddenAnonMiB); }, "");
  clientRow(
      "RSS hidden, " + std::to_string(idleSeconds) + " s later", [&](size_t p) { return mib(tray[p].hiddenLaterMiB); },
      "");
  clientRow(
      "wake-ups hidden over " + std::to_string(idleSeconds) + " s: main thread",
      [&](size_t p) { return std::to_string(tray[p].mainWakeups); }, "goal: 0");
  clientRow(
      "wake-ups hidden over " + std::to_string(idleSeconds) + " s: all threads",
      [&](size_t p) { return std::to_string(tray[p].allWakeups); }, "goal: 0 (no heartbeat in it)");
  clientRow(
      "first frame after 显示主界面 (median of " + std::to_string(starts) + ")",
      [&](size_t p) {
        if (tray[p].shownAgainMs.empty()) return std::string("not said");
        char b[32];
        std::snprintf(b, sizeof b, "%.1f ms", median(tray[p].shownAgainMs));
        return std::string(b);
      },
      "");
  clientRow(
      "  beside the first frame at start",
      [&](size_t p) {
        if (tray[p].shownAgainMs.empty()) return std::string("-");
        char b[32];
        std::snprintf(b, sizeof b, "%.2fx", median(tray[p].shownAgainMs) / start[p]);
        return std::string(b);
      },
      "goal <= " + std::to_string(kShownAgainGoal).substr(0, 3) + "x");
  for (size_t p = 0; p < floor; ++p) {
    for (const auto& [when, maps] :
         {std::pair{"shown", &tray[p].shownMaps}, std::pair{"hidden", &tray[p].hiddenMaps}}) {
      std::printf("  %s %s, largest mappings:", programs[p].name.c_str(), when);
      for (size_t i = 0; i < std::min<size_t>(16, maps->size()); ++i) {
        std::printf(" %s %.1f,", (*maps)[i].first.c_str(), (*maps)[i].second / 1024.0);
      }
      std::printf(" MiB\n");
    }
  }
  std::printf("the console mode (--login), online\n");
  clientRow(
      "RSS", [&](size_t p) { return mib(console[p].rssMiB); },
      "goal <= " + std::to_string(static_cast<int>(kConsoleGoalMiB)) + " MiB");
  clientRow(
      "  of it anonymous (the process's own)", [&](size_t p) { return mib(console[p].anonMiB); }, "");
  std::printf("  floor: one request with plain libcurl, then idle: RSS %.1f MiB, of it anonymous %.1f MiB\n",
              curlFloor.rssMiB, curlFloor.anonMiB);
  clientRow(
      "GL, X and D-Bus libraries mapped", [&](size_t p) { return std::to_string(console[p].libraries.size()); },
      "goal: 0");
  for (size_t p = 0; p < floor; ++p) {
    std::printf("  %s, largest mappings:", programs[p].name.c_str());
    for (size_t i = 0; i < std::min<size_t>(16, console[p].maps.size()); ++i) {
      std::printf(" %s %.1f,", console[p].maps[i].first.c_str(), console[p].maps[i].second / 1024.0);
    }
    std::printf(" MiB\n");
    if (console[p].libraries.empty()) continue;
    std::printf("  %s maps:", programs[p].name.c_str());
    for (const std::string& l : console[p].libraries) std::printf(" %s", l.c_str());
    std::printf("\n");
  }
  return 0;
}
