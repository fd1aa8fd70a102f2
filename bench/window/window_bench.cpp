// The window's cost beside a bare GLFW + ImGui window drawing one label:
//   - time from process start to the first drawn frame (median of 5 starts),
//   - resident memory once idle,
//   - CPU time spent over 30 s of idling.
// Both run under an Xvfb of their own; nothing is asserted, only printed.
//
//   bench_window [idle-seconds]
//
// Run it inside a loopback-only namespace, like the tests:
//   unshare -rn bash -c 'ip link set lo up && ./bench_window'
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// Starts the program with its standard output on a pipe.
Child spawn(const char* path) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    close(fds[0]);
    close(fds[1]);
    execl(path, path, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads the child's output until the first-frame line; false on EOF.
bool waitFirstFrame(const Child& c) {
  std::string buf;
  char chunk[4096];
  ssize_t n;
  while ((n = read(c.out, chunk, sizeof chunk)) > 0) {
    buf.append(chunk, n);
    if (buf.find("[frame] first") != std::string::npos) return true;
  }
  return false;
}

// Keeps the pipe drained so the child never blocks on a full pipe.
void drainInBackground(int fd) {
  std::thread([fd] {
    char chunk[4096];
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
    close(fd);
  }).detach();
}

void stop(Child& c) {
  if (c.pid > 0) {
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
}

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
  return ticks / sysconf(_SC_CLK_TCK);
}

double rssMiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Whether an X server answers on the display's socket (abstract namespace
// first, as libxcb tries it, then the file).
bool displayUp(int n) {
  for (bool abstract : {true, false}) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    socklen_t len;
    if (abstract) {
      sa.sun_path[0] = '\0';
      std::memcpy(sa.sun_path + 1, path.data(), path.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    } else {
      std::memcpy(sa.sun_path, path.data(), path.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    }
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
    close(fd);
    if (ok) return true;
  }
  return false;
}

// Xvfb on a random display number (benchmarks and tests run side by side).
pid_t startXvfb(std::string& display) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int n = std::uniform_int_distribution<int>(100, 4000)(rng);
    display = ":" + std::to_string(n);
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      if (displayUp(n)) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

struct Result {
  std::vector<double> startMs;
  double rss = 0;
  double idleCpuMs = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int idleSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
  std::string display;
  pid_t xvfb = startXvfb(display);
  if (xvfb < 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  char tmpl[] = "/tmp/roz-bench-window-XXXXXX";
  std::string home = mkdtemp(tmpl);
  setenv("DISPLAY", display.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("TMPDIR", home.c_str(), 1);
  setenv("LOCALAPPDATA", (home + "/local").c_str(), 1);
  setenv("APPDATA", (home + "/roaming").c_str(), 1);
  setenv("ROZ_REPORT_FIRST_FRAME", "1", 1);
  // Discovery reaches nothing; no tray (no session bus).
  setenv("ROZ_PROBE_CONNECTTEST_URL", "http://127.0.0.1:9/connecttest.txt", 1);
  setenv("ROZ_PROBE_WEBSITE_URL", "http://127.0.0.1:9/", 1);
  setenv("ROZ_PROBE_FIXED_URL", "http://127.0.0.1:9", 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("ROZ_FONT");

  const char* programs[2] = {ROZIVOVERU_BIN, BARE_WINDOW_BIN};
  Result results[2];

  // The first start of the client also writes its font copy to TMPDIR; it is
  // reported apart.
  double firstEverMs = 0;
  for (int run = 0; run < 6; ++run) {
    for (int p = 0; p < 2; ++p) {
      auto t0 = Clock::now();
      Child c = spawn(programs[p]);
      bool ok = waitFirstFrame(c);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      close(c.out);
      stop(c);
      if (!ok) {
        std::fprintf(stderr, "%s drew no frame\n", programs[p]);
        return 1;
      }
      if (run == 0 && p == 0) {
        firstEverMs = ms;
      } else if (run > 0) {
        results[p].startMs.push_back(ms);
      }
    }
  }

  // Idle: both side by side, settled, then measured over the same interval.
  Child live[2];
  for (int p = 0; p < 2; ++p) {
    live[p] = spawn(programs[p]);
    waitFirstFrame(live[p]);
    drainInBackground(live[p].out);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // discovery gives up, the dialog is drawn
  double cpu0[2];
  for (int p = 0; p < 2; ++p) {
    results[p].rss = rssMiB(live[p].pid);
    cpu0[p] = cpuSeconds(live[p].pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  for (int p = 0; p < 2; ++p) {
    results[p].idleCpuMs = (cpuSeconds(live[p].pid) - cpu0[p]) * 1000.0;
    stop(live[p]);
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::string rm = "rm -rf '" + home + "'";
  if (std::system(rm.c_str()) != 0) {
  }

  std::printf("window benchmark (Xvfb %s, Mesa llvmpipe)\n", display.c_str());
  std::printf("%-34s %14s %18s\n", "", "rozivoveru", "bare GLFW+ImGui");
  std::printf("%-34s %11.1f ms %15.1f ms\n", "start to first frame (median of 5)", median(results[0].startMs),
              median(results[1].startMs));
  std::printf("%-34s %11.1f ms\n", "  first start ever (font copy)", firstEverMs);
  std::printf("%-34s %10.1f MiB %14.1f MiB\n", "RSS when idle", results[0].rss, results[1].rss);
  char label[64];
  std::snprintf(label, sizeof label, "CPU time over %d s idle", idleSeconds);
  std::printf("%-34s %11.1f ms %15.1f ms\n", label, results[0].idleCpuMs, results[1].idleCpuMs);
  return 0;
}
