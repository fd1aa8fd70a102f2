// The whole self-update with the real program: a copy of rozivoveru in a
// temporary install directory, started under Xvfb with its discovery probes
// pointed at the bundled gateway, finds a newer signed package on the
// server, the test presses "Yes" in its dialog (xdotool, at the place the
// program reports with ROZ_E2E_LAYOUT=1), and the program moves itself to
// ".bak", puts the new program in its place, starts it and ends with status 0.
//
// The package is signed with the test key tests/fixtures/update-test-key.pem;
// the program accepts it only when it was built with the matching public key
// (-DROZ_UPDATE_PUBKEY=<tests/fixtures/update-test-key.pub.b64>).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "crypto/update_signature.h"
#include "build_config.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "support/portal_server.h"
#include "update/update_packages.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its own environment and its output in a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outPath) {
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(outPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit status, or -1 when it is still running after the limit (or died
  // from a signal).
  int wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  bool running() {
    if (done_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      done_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return false;
    }
    return true;
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

// An X server of our own. The display number is picked at random: inside
// a network namespace Xvfb's own choice (-displayfd) cannot see the displays
// of tests running beside this one.
class Xvfb {
 public:
  Xvfb() {
    static std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
      std::string d = ":" + std::to_string(std::uniform_int_distribution<int>(4001, 8000)(rng));
      pid_ = ::fork();
      if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", d.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      for (int i = 0; i < 200 && pid_ > 0; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;  // the number was taken: try another
          break;
        }
        if (Display* dpy = XOpenDisplay(d.c_str())) {
          XCloseDisplay(dpy);
          display_ = d;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (display_.empty()) stop();
    }
  }
  ~Xvfb() { stop(); }
  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string display_;
};

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The screen position of the centre of a widget from the last layout the
// program printed, if that layout has it.
std::optional<std::pair<int, int>> centreOf(const std::string& out, const std::string& widget) {
  size_t start = out.rfind("[layout] window ");
  if (start == std::string::npos) return std::nullopt;
  std::istringstream in(out.substr(start));
  std::string line;
  int wx = 0, wy = 0;
  std::optional<std::pair<int, int>> found;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(\[layout\] window (-?\d+) (-?\d+))"))) {
      wx = std::stoi(m[1]);
      wy = std::stoi(m[2]);
    } else if (std::regex_match(line, m, std::regex(R"(\[layout\] (\S+) (-?\d+) (-?\d+) (\d+) (\d+))")) &&
               m[1] == widget) {
      found = std::make_pair(wx + std::stoi(m[2]) + std::stoi(m[4]) / 2, wy + std::stoi(m[3]) + std::stoi(m[5]) / 2);
    } else if (line == "[layout] end") {
      break;
    }
  }
  return found;
}

TEST(UpdateEndToEnd, TheRealProgramReplacesItselfWithASignedNewerVersion) {
  const std::string testKeyPub =
      common::TrimSpace(slurp(std::string(ROZ_FIXTURES_DIR) + "/update-test-key.pub.b64"));
  if (std::string(build::kUpdatePublicKey) != testKeyPub) {
    GTEST_SKIP() << "this build's update key is not the test key: configure the test build with "
                    "-DROZ_UPDATE_PUBKEY="
                 << testKeyPub;
  }
  const std::string exe = std::string(ROZ_BINARY_DIR) + "/src/rozivoveru";  // built before test_e2e
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe << " is not built";

  updtest::ScratchDir root;
  const std::string install = root / "install";
  const std::string files = root / "side";
  std::filesystem::create_directories(install);
  std::filesystem::create_directories(files + "/files");
  const std::string prog = install + "/rozivoveru";
  std::filesystem::copy_file(exe, prog);
  const std::string original = slurp(prog);

  // The new version: a script that leaves a mark when it runs.
  const std::string marker = root / "new-version-ran";
  const std::string script = "#!/bin/sh\necho \"9.9.9 started as $0\" > '" + marker + "'\n";
  const std::string pkg = updtest::makeTarGz({{"rozivoveru-9.9.9/rozivoveru.exe", script}});
  auto pem = platform::ReadFile(std::string(ROZ_FIXTURES_DIR) + "/update-test-key.pem");
  ASSERT_TRUE(pem.ok());
  auto sig = crypto::SignUpdatePackage(*pem, "9.9.9", build::kPlatformType, pkg);
  ASSERT_TRUE(sig.ok()) << sig.error();
  const std::string pkgName = std::string(build::kPlatformType) == "3" ? "rozivoveru-linux-x86.tar.gz" : "";
  ASSERT_FALSE(pkgName.empty()) << "platform type " << build::kPlatformType;
  updtest::writeFile(files + "/files/" + pkgName, pkg);
  updtest::writeFile(files + "/files/" + pkgName + ".sig", *sig + "\n");
  updtest::writeFile(files + "/update.json", R"({"version":"9.9.9"})");

  testsupport::PortalServerOptions o;
  o.filesDir = files;
  o.gateway = true;
  testsupport::PortalServer server(o);
  auto err = server.start();
  ASSERT_EQ(err, std::nullopt) << *err;

  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // xdotool, run from here, talks to that display.
  const bool hadDisplay = platform::IsEnvSet("DISPLAY");
  const std::string oldDisplay = platform::Getenv("DISPLAY");
  platform::Setenv("DISPLAY", x.display());
  struct RestoreDisplay {
    bool had;
    std::string old;
    ~RestoreDisplay() { had ? platform::Setenv("DISPLAY", old) : platform::Unsetenv("DISPLAY"); }
  } restoreDisplay{hadDisplay, oldDisplay};

  const std::string home = root / "home";
  std::filesystem::create_directories(home);
  std::vector<std::string> env = {
      "PATH=" + platform::Getenv("PATH"),
      "HOME=" + home,
      "DISPLAY=" + x.display(),
      "APPDATA=" + home + "/roaming",
      "LOCALAPPDATA=" + home + "/local",
      "XDG_CONFIG_HOME=" + home + "/config",
      "XDG_DATA_HOME=" + home + "/data",
      "TMPDIR=" + (root / "tmp"),
      "ROZ_E2E_LAYOUT=1",
      "ROZ_PROBE_CONNECTTEST_URL=" + server.gatewayURL("/connecttest.txt"),
      "ROZ_PROBE_WEBSITE_URL=" + server.gatewayURL("/"),
      "ROZ_PROBE_FIXED_URL=" + server.gatewayURL(""),
      "LIBGL_ALWAYS_SOFTWARE=1",
      "ASAN_OPTIONS=detect_leaks=0",
  };
  std::filesystem::create_directories(root / "tmp");
  const std::string outPath = root / "program.out";
  Child program({prog}, env, outPath);

  // Discovery finds the server, the asset tasks ask for the manifest and
  // the dialog opens.
  std::optional<std::pair<int, int>> yes;
  ASSERT_TRUE(waitFor(
      [&] {
        yes = centreOf(slurp(outPath), "dialog.confirm");
        return yes.has_value() || !program.running();
      },
      90s))
      << slurp(outPath);
  ASSERT_TRUE(yes.has_value()) << "the program ended early:\n" << slurp(outPath);
  EXPECT_THAT(slurp(outPath), HasSubstr("[Update] 服务端版本: 9.9.9, 当前: " + std::string(build::kVersion)));

  // Press "Yes"; again while the dialog is still up (a click may land before
  // the window took the pointer), never once it is gone.
  int status = -1;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!program.running()) {
      status = program.status();
      break;
    }
    if (auto at = centreOf(slurp(outPath), "dialog.confirm")) {
      auto r = platform::RunHidden("xdotool", {"mousemove", std::to_string(at->first), std::to_string(at->second),
                                               "sleep", "0.3", "click", "1"});
      ASSERT_TRUE(r.started) << "xdotool is missing";
    }
    status = program.wait(5s);
    if (status >= 0) break;
  }
  const std::string out = slurp(outPath);
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("[Update] 下载: " + server.sideURL() + "/files/" + pkgName + "\n"));
  EXPECT_THAT(out, HasSubstr("[Update] 程序退出，新版本已启动\n"));

  // The old program is the backup, the new one took its place and ran.
  EXPECT_EQ(slurp(prog + ".bak"), original);
  EXPECT_EQ(slurp(prog), script);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker); }, 10s));
  EXPECT_EQ(slurp(marker), "9.9.9 started as " + prog + "\n");
}

}  // namespace
