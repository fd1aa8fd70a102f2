// The whole self-update with the real program: a copy of rozivoveru in a
// temporary install directory, started under Xvfb with its discovery probes
// pointed at the bundled gateway, finds a newer signed package on the
// server, the test presses "Yes" in its dialog (xdotool, at the place the
// program reports with ROZ_E2E_LAYOUT=1), and the program moves itself to
// ".bak", puts the new program in its place, starts it and ends with status 0
// once the new one answers on the one-client channel. A new program that
// never answers is replaced by the old one again, which keeps running; an
// older version, however well signed, is not offered at all.
//
// The package is signed with the test key tests/fixtures/update-test-key.pem;
// the program accepts it only when it was built with the matching public key
// (-DROZ_UPDATE_PUBKEY=<tests/fixtures/update-test-key.pub.b64>).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <signal.h>
#include <sstream>

#include "build_config.h"
#include "common/strings.h"
#include "crypto/update_signature.h"
#include "platform/instance.h"
#include "platform/platform.h"
#include "support/child_process_linux.h"
#include "support/portal_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/xvfb_linux.h"
#include "update/update_packages.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::WaitFor;

using testsupport::ReadWholeFile;

// Conditions here read files the program is still writing: ask every 50 ms.
constexpr auto kPoll = 50ms;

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

// A version that the byte comparison of the manifest check takes for newer
// than current but that is not newer by number: for 1.1.10 that is 1.1.9;
// for a last part below 10 (1.1.3) only an equal one exists, 1.1.3.0.
std::string byteNewerButNotNewer(const std::string& current) {
  const size_t dot = current.rfind('.');
  const std::string last = current.substr(dot + 1);
  if (last.size() >= 2 && last[0] != '9') return current.substr(0, dot + 1) + "9";
  return current + ".0";
}

class UpdateEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    const std::string testKeyPub =
        common::TrimSpace(ReadWholeFile(std::string(ROZ_FIXTURES_DIR) + "/update-test-key.pub.b64"));
    if (std::string(build::kUpdatePublicKey) != testKeyPub) {
      GTEST_SKIP() << "this build's update key is not the test key: configure the test build with "
                      "-DROZ_UPDATE_PUBKEY="
                   << testKeyPub;
    }
    ASSERT_TRUE(std::filesystem::exists(exe_)) << exe_ << " is not built";
    std::filesystem::create_directories(install_);
    std::filesystem::create_directories(files_ + "/files");
    std::filesystem::copy_file(exe_, prog_);
    original_ = ReadWholeFile(prog_);
    pkgName_ = std::string(build::kPlatformType) == "3" ? "rozivoveru-linux-x86.tar.gz" : "";
    ASSERT_FALSE(pkgName_.empty()) << "platform type " << build::kPlatformType;
  }

  // Publishes the new program (a script) as a signed package of version.
  void publish(const std::string& version, const std::string& script) {
    const std::string pkg = updtest::makeTarGz({{"rozivoveru-" + version + "/rozivoveru.exe", script}});
    auto pem = platform::ReadFile(std::string(ROZ_FIXTURES_DIR) + "/update-test-key.pem");
    ASSERT_TRUE(pem.ok());
    auto sig = crypto::SignUpdatePackage(*pem, version, build::kPlatformType, pkg);
    ASSERT_TRUE(sig.ok()) << sig.error();
    updtest::writeFile(files_ + "/files/" + pkgName_, pkg);
    updtest::writeFile(files_ + "/files/" + pkgName_ + ".sig", *sig + "\n");
    updtest::writeFile(files_ + "/update.json", R"({"version":")" + version + R"("})");
  }

  // The bundled gateway and server with the side files, Xvfb, then the
  // program from its install directory.
  void startProgram(const std::vector<std::string>& extraEnv = {}) {
    testsupport::PortalServerOptions o;
    o.filesDir = files_;
    o.gateway = true;
    server_ = std::make_unique<testsupport::PortalServer>(o);
    auto err = server_->start();
    ASSERT_EQ(err, std::nullopt) << *err;

    ASSERT_TRUE(x_.start("1024x768x24")) << "Xvfb did not start";
    // xdotool, run from here, talks to that display.
    display_.emplace("DISPLAY", x_.display());

    const std::string home = root_ / "home";
    std::filesystem::create_directories(home);
    std::vector<std::string> env = {
        "PATH=" + platform::Getenv("PATH"),
        "HOME=" + home,
        "DISPLAY=" + x_.display(),
        "APPDATA=" + home + "/roaming",
        "LOCALAPPDATA=" + home + "/local",
        "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_DATA_HOME=" + home + "/data",
        // The one-client channel of this test alone (the directory is private).
        "XDG_RUNTIME_DIR=" + root_.path(),
        "TMPDIR=" + (root_ / "tmp"),
        "ROZ_E2E_LAYOUT=1",
        "ROZ_PROBE_CONNECTTEST_URL=" + server_->gatewayURL("/connecttest.txt"),
        "ROZ_PROBE_WEBSITE_URL=" + server_->gatewayURL("/"),
        "ROZ_PROBE_FIXED_URL=" + server_->gatewayURL(""),
        "LIBGL_ALWAYS_SOFTWARE=1",
        "ASAN_OPTIONS=detect_leaks=0",
    };
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::filesystem::create_directories(root_ / "tmp");
    testsupport::ChildOptions run;
    run.argv = {prog_};
    run.env = env;
    run.out = outPath_;
    run.errToOut = true;
    ASSERT_EQ(program_.start(run), std::nullopt);
  }

  std::string out() const { return ReadWholeFile(outPath_); }

  // Discovery finds the server, the asset tasks ask for the manifest and
  // the dialog opens; then "Yes" is pressed, again while the dialog is
  // still up (a click may land before the window took the pointer), never
  // once it is gone. True when the dialog went.
  void pressYes() {
    std::optional<std::pair<int, int>> yes;
    ASSERT_TRUE(WaitFor(
        [&] {
          yes = centreOf(out(), "dialog.confirm");
          return yes.has_value() || !program_.running();
        },
        90s, kPoll))
        << out();
    ASSERT_TRUE(yes.has_value()) << "the program ended early:\n" << out();
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (!program_.running()) return;
      const std::string now = out();
      auto at = centreOf(now, "dialog.confirm");
      if (!at || now.find("[Update] 下载: ") != std::string::npos) return;
      auto r = platform::RunHidden("xdotool", {"mousemove", std::to_string(at->first), std::to_string(at->second),
                                               "sleep", "0.3", "click", "1"});
      ASSERT_TRUE(r.started) << "xdotool is missing";
      WaitFor([&] { return out().find("[Update] 下载: ") != std::string::npos; }, 5s, kPoll);
    }
  }

  const std::string exe_ = std::string(ROZ_BINARY_DIR) + "/src/rozivoveru";  // built before test_e2e
  testsupport::TempDir root_{"roz-upd-e2e"};
  const std::string install_ = root_ / "install";
  const std::string files_ = root_ / "side";
  const std::string prog_ = install_ + "/rozivoveru";
  const std::string outPath_ = root_ / "program.out";
  std::string original_;
  std::string pkgName_;
  std::unique_ptr<testsupport::PortalServer> server_;
  testsupport::Xvfb x_;
  std::optional<testsupport::ScopedEnv> display_;
  testsupport::ChildProcess program_;
};

TEST_F(UpdateEndToEnd, TheRealProgramReplacesItselfWithASignedNewerVersion) {
  // The new version leaves a mark with its process id, then runs as the
  // real program (a copy of it elsewhere), which claims the one-client
  // name and answers on it.
  const std::string next = root_ / "next-rozivoveru";
  std::filesystem::copy_file(exe_, next);
  const std::string marker = root_ / "new-version-ran";
  const std::string script =
      "#!/bin/sh\necho \"9.9.9 started as $0 $1 pid $$\" > '" + marker + "'\nexec '" + next + "' \"$@\"\n";
  publish("9.9.9", script);
  startProgram();
  pressYes();
  ASSERT_TRUE(program_.wait(60s)) << out();
  const std::string printed = out();
  ASSERT_EQ(program_.exitStatus(), 0) << printed;
  EXPECT_THAT(printed, HasSubstr("[Update] 服务端版本: 9.9.9, 当前: " + std::string(build::kVersion)));
  EXPECT_THAT(printed, HasSubstr("[Update] 下载: " + server_->sideURL() + "/files/" + pkgName_ + "\n"));
  EXPECT_THAT(printed, HasSubstr("[Update] 程序退出，新版本已启动\n"));

  // The old program is the backup, the new one took its place, ran, and
  // now serves the user's one-client channel.
  EXPECT_EQ(ReadWholeFile(prog_ + ".bak"), original_);
  EXPECT_EQ(ReadWholeFile(prog_), script);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); }, 10s, kPoll));
  std::smatch m;
  const std::string mark = ReadWholeFile(marker);
  ASSERT_TRUE(std::regex_match(mark, m, std::regex("9\\.9\\.9 started as (.*) --after-update pid (\\d+)\n"))) << mark;
  EXPECT_EQ(m[1], prog_);
  const pid_t newPid = static_cast<pid_t>(std::stol(m[2]));
  {
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", root_.path());
    EXPECT_TRUE(platform::AskInstance(platform::kClientInstanceName, "status", 5000).has_value());
  }
  ::kill(newPid, SIGKILL);
}

TEST_F(UpdateEndToEnd, ANewProgramThatEndsAtOnceLeavesTheOldOneInPlaceAndRunning) {
  const std::string marker = root_ / "new-version-ran";
  publish("9.9.9", "#!/bin/sh\necho ran > '" + marker + "'\nexit 0\n");
  // The new program has this long to answer before the old one goes back.
  startProgram({"ROZ_UPDATE_ANSWER_MS=3000"});
  pressYes();
  ASSERT_TRUE(WaitFor([&] { return out().find("[Update] 安装失败: ") != std::string::npos || !program_.running(); },
                      60s, kPoll))
      << out();
  EXPECT_THAT(out(), HasSubstr("[Update] 安装失败: 新版本未能启动, 已恢复原程序\n"));
  EXPECT_THAT(out(), testing::Not(HasSubstr("程序退出")));
  ASSERT_TRUE(program_.running()) << out();
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the new program was never started";
  // The old program is back under its name, nothing is left beside it, and
  // it still serves the one-client channel.
  EXPECT_EQ(ReadWholeFile(prog_), original_);
  EXPECT_EQ(updtest::listFiles(install_), std::vector<std::string>{"rozivoveru"});
  {
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", root_.path());
    auto answer = platform::AskInstance(platform::kClientInstanceName, "status", 5000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(*answer, StartsWith("offline "));
  }
  program_.stop();
}

TEST_F(UpdateEndToEnd, AValidlySignedOlderVersionIsNotOffered) {
  const std::string older = byteNewerButNotNewer(build::kVersion);
  ASSERT_GT(older, std::string(build::kVersion)) << "the manifest check itself would refuse it";
  publish(older, "#!/bin/sh\nexit 0\n");
  startProgram();
  ASSERT_TRUE(WaitFor(
      [&] { return out().find("[Update] 服务端版本不比当前版本新") != std::string::npos || !program_.running(); }, 90s,
      kPoll))
      << out();
  EXPECT_THAT(out(), HasSubstr("[Update] 服务端版本: " + older + ", 当前: " + build::kVersion + "\n"));
  EXPECT_THAT(out(), HasSubstr("[Update] 服务端版本不比当前版本新(按版本号比较), 不更新\n"));
  ASSERT_TRUE(program_.running()) << out();
  // No dialog, no download, nothing changed.
  auto at = centreOf(out(), "dialog.confirm");
  EXPECT_FALSE(at.has_value());
  for (const auto& r : server_->requests()) EXPECT_THAT(r.value("path", ""), testing::Not(StartsWith("/files/")));
  EXPECT_EQ(ReadWholeFile(prog_), original_);
  EXPECT_EQ(updtest::listFiles(install_), std::vector<std::string>{"rozivoveru"});
  program_.stop();
}

}  // namespace
