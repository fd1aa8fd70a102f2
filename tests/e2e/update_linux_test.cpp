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
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "build_config.h"
#include "common/strings.h"
#include "crypto/update_signature.h"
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

TEST(UpdateEndToEnd, TheRealProgramReplacesItselfWithASignedNewerVersion) {
  const std::string testKeyPub =
      common::TrimSpace(ReadWholeFile(std::string(ROZ_FIXTURES_DIR) + "/update-test-key.pub.b64"));
  if (std::string(build::kUpdatePublicKey) != testKeyPub) {
    GTEST_SKIP() << "this build's update key is not the test key: configure the test build with "
                    "-DROZ_UPDATE_PUBKEY="
                 << testKeyPub;
  }
  const std::string exe = std::string(ROZ_BINARY_DIR) + "/src/rozivoveru";  // built before test_e2e
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe << " is not built";

  testsupport::TempDir root("roz-upd-e2e");
  const std::string install = root / "install";
  const std::string files = root / "side";
  std::filesystem::create_directories(install);
  std::filesystem::create_directories(files + "/files");
  const std::string prog = install + "/rozivoveru";
  std::filesystem::copy_file(exe, prog);
  const std::string original = ReadWholeFile(prog);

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

  testsupport::Xvfb x;
  ASSERT_TRUE(x.start("1024x768x24")) << "Xvfb did not start";
  // xdotool, run from here, talks to that display.
  testsupport::ScopedEnv display("DISPLAY", x.display());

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
      // The one-client channel of this test alone (the directory is private).
      "XDG_RUNTIME_DIR=" + root.path(),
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
  testsupport::ChildProcess program;
  testsupport::ChildOptions run;
  run.argv = {prog};
  run.env = env;
  run.out = outPath;
  run.errToOut = true;
  ASSERT_EQ(program.start(run), std::nullopt);

  // Discovery finds the server, the asset tasks ask for the manifest and
  // the dialog opens.
  std::optional<std::pair<int, int>> yes;
  ASSERT_TRUE(WaitFor(
      [&] {
        yes = centreOf(ReadWholeFile(outPath), "dialog.confirm");
        return yes.has_value() || !program.running();
      },
      90s, kPoll))
      << ReadWholeFile(outPath);
  ASSERT_TRUE(yes.has_value()) << "the program ended early:\n" << ReadWholeFile(outPath);
  EXPECT_THAT(ReadWholeFile(outPath), HasSubstr("[Update] 服务端版本: 9.9.9, 当前: " + std::string(build::kVersion)));

  // Press "Yes"; again while the dialog is still up (a click may land before
  // the window took the pointer), never once it is gone.
  int status = -1;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (!program.running()) {
      status = program.exitStatus();
      break;
    }
    if (auto at = centreOf(ReadWholeFile(outPath), "dialog.confirm")) {
      auto r = platform::RunHidden("xdotool", {"mousemove", std::to_string(at->first), std::to_string(at->second),
                                               "sleep", "0.3", "click", "1"});
      ASSERT_TRUE(r.started) << "xdotool is missing";
    }
    if (program.wait(5s)) {
      status = program.exitStatus();
      if (status >= 0) break;
    }
  }
  const std::string out = ReadWholeFile(outPath);
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("[Update] 下载: " + server.sideURL() + "/files/" + pkgName + "\n"));
  EXPECT_THAT(out, HasSubstr("[Update] 程序退出，新版本已启动\n"));

  // The old program is the backup, the new one took its place and ran.
  EXPECT_EQ(ReadWholeFile(prog + ".bak"), original);
  EXPECT_EQ(ReadWholeFile(prog), script);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); }, 10s, kPoll));
  EXPECT_EQ(ReadWholeFile(marker), "9.9.9 started as " + prog + "\n");
}

}  // namespace
