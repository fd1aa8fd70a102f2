// The Windows program's memory under Wine: with its window shown and logged
// in, hidden in the tray, left there, and shown again, as Windows itself
// reports it (working set and private bytes, asked of GetProcessMemoryInfo
// by bench_process_memory.exe), beside the resident and the anonymous
// (private) memory Linux counts for the same process: Wine answers the
// private bytes of another process with 0. Nothing is asserted.
//
// Built natively, run by scripts/windows-test.sh --bench inside its
// loopback-only namespace with its own wineserver and the bundled server
// (ROZ_TEST_SERVER_ADDR), as the window test under Wine is: ROZ_WIN_EXE
// names the program, ROZ_WIN_MEMORY_EXE the helper.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/child_process_linux.h"
#include "support/portal_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/window_driver_linux.h"
#include "support/xembed_tray_linux.h"
#include "support/xvfb_linux.h"
#include "proc_memory.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

// Thrown, so that the program under Wine, the tray and Xvfb are ended by
// their owners on the way out.
struct Failure {
  std::string why;
};
[[noreturn]] void fail(const std::string& why) { throw Failure{why}; }

struct Memory {
  double workingSetMiB = 0, privateMiB = 0;  // as Windows reports them
  double linuxRssMiB = 0, linuxAnonMiB = 0;  // the same process as Linux counts it
  std::vector<std::pair<std::string, double>> maps;
};

// The Linux process of a Windows program is the one whose command line
// names it; the largest, when a second start is still on its way out.
pid_t linuxPid(const std::string& image) {
  pid_t best = 0;
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    const std::string name = d.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(d.path() / "cmdline");
    std::string c((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    // The helper's own command line names the image too; a process this
    // namespace cannot read is another run's.
    if (c.find(image) == std::string::npos || c.find("bench_process_memory") != std::string::npos) continue;
    if (!std::ifstream(d.path() / "smaps")) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (!best || bench::rssMiB(pid) > bench::rssMiB(best)) best = pid;
  }
  return best;
}

Memory measure(const std::string& helper) {
  auto r = platform::RunHidden("wine", {helper, "rozivoveru.exe"});
  if (!r.started || r.exitCode != 0) fail("bench_process_memory.exe found no rozivoveru.exe: " + r.output);
  Memory m;
  std::istringstream in(r.output);
  unsigned long pid = 0;
  double ws = 0, priv = 0;
  while (in >> pid >> ws >> priv) {
    if (ws / 1024.0 > m.workingSetMiB) {
      m.workingSetMiB = ws / 1024.0;
      m.privateMiB = priv / 1024.0;
    }
  }
  const pid_t p = linuxPid("rozivoveru.exe");
  m.linuxRssMiB = bench::rssMiB(p);
  m.linuxAnonMiB = bench::statusMiB(p, "RssAnon");
  m.maps = bench::rssByMapping(p);
  return m;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

int run(int idleSeconds) {
  const std::string exe = platform::Getenv("ROZ_WIN_EXE"), helper = platform::Getenv("ROZ_WIN_MEMORY_EXE");
  if (exe.empty() || helper.empty()) fail("ROZ_WIN_EXE and ROZ_WIN_MEMORY_EXE name the programs");

  testsupport::Xvfb xvfb;
  if (!xvfb.start("800x600x24")) fail("Xvfb did not start");
  testsupport::ScopedEnv env;
  env.set("DISPLAY", xvfb.display());
  env.set("ROZ_E2E_LAYOUT", "1");
  // No heartbeat within the measured interval: its beats are its own.
  const std::string later = std::to_string((idleSeconds + 120) * 1000);
  env.set("ROZ_HEARTBEAT_FIRST_MS", later);
  env.set("ROZ_HEARTBEAT_PERIOD_MS", later);

  testsupport::PortalServerOptions so;
  so.gateway = true;
  testsupport::PortalServer srv(so);
  if (auto err = srv.start()) fail("no server: " + *err);
  env.set("ROZ_PROBE_CONNECTTEST_URL", srv.gatewayURL("/connecttest.txt"));
  env.set("ROZ_PROBE_WEBSITE_URL", srv.gatewayURL("/"));
  env.set("ROZ_PROBE_FIXED_URL", srv.gatewayURL(""));

  // Wine docks its notification-area icons in a tray on the display; with
  // one there, closing the window hides it in the tray.
  testsupport::XEmbedTray tray;
  if (auto err = tray.start(xvfb.display())) fail("no tray: " + *err);

  testsupport::TempDir tmp("roz-bench-wine");
  const std::string outPath = tmp / "program.out";
  (void)platform::RunHidden("wine", {exe, "--delete-config"});
  testsupport::ChildProcess prog;
  testsupport::ChildOptions o;
  o.argv = {"wine", exe};
  o.out = outPath;
  o.errToOut = true;
  if (auto err = prog.start(o)) fail(*err);
  const auto layout = [&] { return testsupport::ParseLayout(readFile(outPath)); };
  if (!WaitFor([&] { return layout().count("login") && !testsupport::FindWindow("^上网认证$").empty(); }, 120s,
               100ms)) {
    fail("no window:\n" + readFile(outPath));
  }
  if (!tray.waitForDock(30s)) fail("the tray icon was never added");
  if (!WaitFor([&] { return readFile(outPath).find("[Portal] 配置: ") != std::string::npos; }, 60s, 100ms)) {
    fail("no portal found:\n" + readFile(outPath));
  }
  // The window settles after the search; a click in its first frames can
  // go astray under Wine, so 登录 is pressed again when nothing came of it.
  std::this_thread::sleep_for(1s);
  testsupport::ClickAt(layout()["account"]);
  testsupport::TypeText("demo");
  testsupport::ClickAt(layout()["password"]);
  testsupport::TypeText("demo123");
  bool up = false;
  for (int attempt = 0; attempt < 3 && !up; ++attempt) {
    testsupport::ClickAt(layout()["login"]);
    up = WaitFor([&] { return srv.state()["online"].size() == 1; }, 15s, 100ms);
  }
  if (!up) fail("the login did not end online:\n" + readFile(outPath));
  std::this_thread::sleep_for(3s);
  const Memory shown = measure(helper);

  const std::string win = testsupport::FindWindow("^上网认证$");
  if (win.empty() || !testsupport::RequestClose(xvfb.display(), win)) fail("no window to close");
  if (!WaitFor([] { return testsupport::FindWindow("^上网认证$").empty(); }, 20s, 100ms)) fail("the window stayed");
  std::this_thread::sleep_for(3s);
  const Memory hidden = measure(helper);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const Memory hiddenLater = measure(helper);

  // A second start asks the running client to show its window, and ends.
  (void)platform::RunHidden("wine", {exe});
  if (!WaitFor([] { return !testsupport::FindWindow("^上网认证$").empty(); }, 30s, 100ms))
    fail("the window came not back");
  std::this_thread::sleep_for(3s);
  const Memory shownAgain = measure(helper);
  const bool stillOnline = srv.state()["online"].size() == 1;

  (void)platform::RunHidden("wine", {exe, "--quit"});
  prog.wait(30s);
  (void)platform::RunHidden("wine", {exe, "--delete-config"});

  std::printf("the Windows program under Wine, logged in through its window, heartbeat switched out\n");
  std::printf("%-40s %13s %13s %13s %13s\n", "", "working set", "private", "Linux RSS", "Linux anon");
  const auto row = [](const std::string& what, const Memory& m) {
    // Wine answers 0 private bytes for another process: shown as such.
    std::printf("%-40s %9.1f MiB %9.1f MiB %9.1f MiB %9.1f MiB\n", what.c_str(), m.workingSetMiB, m.privateMiB,
                m.linuxRssMiB, m.linuxAnonMiB);
  };
  row("shown, online", shown);
  row("hidden in the tray (3 s after hiding)", hidden);
  row("hidden, " + std::to_string(idleSeconds) + " s later", hiddenLater);
  row("shown again (3 s after)", shownAgain);
  std::printf("still online after hiding and showing: %s\n", stillOnline ? "yes" : "no");
  for (const auto& [what, m] : {std::pair{"shown", &shown}, std::pair{"hidden", &hidden}}) {
    std::printf("  %s, largest mappings:", what);
    for (size_t i = 0; i < std::min<size_t>(14, m->maps.size()); ++i) {
      std::printf(" %s %.1f,", m->maps[i].first.c_str(), m->maps[i].second / 1024.0);
    }
    std::printf(" MiB\n");
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc > 1 ? std::max(1, std::atoi(argv[1])) : 30);
  } catch (const Failure& f) {
    std::fprintf(stderr, "bench_wine_window: %s\n", f.why.c_str());
    return 1;
  }
}
