// The console commands of the real executable, run as a process with its own
// home, temporary and settings directories. On Windows (under Wine) the
// program is started with CreateProcessW and its standard handles pointed at
// files; on Linux with fork/exec. The desktop launcher is Linux only.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <cwctype>
#else
#include <stdlib.h>  // realpath

#include "support/child_process_linux.h"
#endif

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "build_config.h"
#include "config/config.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

#ifndef ROZ_EXE
// Builds without the window have no program to run.
TEST(MainCommands, NeedTheProgram) { GTEST_SKIP() << "built without the program (ROZ_BUILD_GUI=OFF)"; }
#else

namespace fs = std::filesystem;

struct RunResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

class MainCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "tmp", "local", "roaming", "xdg-config", "xdg-data"}) {
      fs::create_directories(root / d);
    }
    env = {
#ifndef _WIN32
        {"PATH", "/usr/bin:/bin"},
#endif
        {"HOME", (root / "home").string()},
        {"TMPDIR", (root / "tmp").string()},
        {"TEMP", (root / "tmp").string()},
        {"TMP", (root / "tmp").string()},
        {"LOCALAPPDATA", (root / "local").string()},
        {"APPDATA", (root / "roaming").string()},
        {"XDG_CONFIG_HOME", (root / "xdg-config").string()},
        {"XDG_DATA_HOME", (root / "xdg-data").string()},
        {"ROZ_PROBE_CONNECTTEST_URL", "http://127.0.0.1:9/connecttest.txt"},
        {"ROZ_PROBE_WEBSITE_URL", "http://127.0.0.1:9/"},
        {"ROZ_PROBE_FIXED_URL", "http://127.0.0.1:9"},
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (platform::IsEnvSet(keep)) env[keep] = platform::Getenv(keep);
    }
  }
#ifdef _WIN32
  // Runs the program with the environment of this process plus the
  // fixture's variables (Windows needs SystemRoot and friends to start a
  // program at all); its two output streams go to files, read afterwards.
  RunResult run(const std::vector<std::string>& args) {
    std::string outPath = (root / "stdout").string(), errPath = (root / "stderr").string();
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    auto openOut = [&](const std::string& p) {
      return ::CreateFileW(platform::Widen(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = openOut(outPath), err = openOut(errPath);
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    RunResult r;
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot open the output files";
      return r;
    }

    // Variable names compare without case on Windows: the fixture's win.
    auto upper = [](std::wstring k) {
      for (auto& c : k) c = static_cast<wchar_t>(::towupper(c));
      return k;
    };
    std::map<std::wstring, std::wstring> names;  // upper-case name -> "NAME=value"
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
      for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
        std::wstring entry(p);
        size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
        if (eq == std::wstring::npos) continue;
        names[upper(entry.substr(0, eq))] = entry;
      }
      ::FreeEnvironmentStringsW(block);
    }
    for (auto& [k, v] : env) {
      std::wstring wk = platform::Widen(k);
      names[upper(wk)] = wk + L"=" + platform::Widen(v);
    }
    std::wstring envBlock;
    for (auto& [k, entry] : names) {
      envBlock += entry;
      envBlock.push_back(L'\0');
    }
    envBlock.push_back(L'\0');

    std::vector<std::string> all{exePath()};
    all.insert(all.end(), args.begin(), args.end());
    std::wstring cmd = platform::Widen(platform::WindowsCommandLine(all));
    std::wstring app = platform::Widen(exePath()), dir = platform::Widen(root.string());
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    BOOL ok = ::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                               envBlock.data(), dir.c_str(), &si, &pi);
    DWORD startErr = ::GetLastError();
    ::CloseHandle(out);
    ::CloseHandle(err);
    ::CloseHandle(in);
    if (!ok) {
      ADD_FAILURE() << "CreateProcessW " << exePath() << " failed: " << startErr;
      return r;
    }
    EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    if (::GetExitCodeProcess(pi.hProcess, &code) && code != STILL_ACTIVE) r.status = static_cast<int>(code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    r.out = platform::ReadFile(outPath).value();
    r.err = platform::ReadFile(errPath).value();
    return r;
  }

  // ROZ_EXE is the build tree's path as the Linux side sees it; under Wine
  // the root of that file system is drive Z:.
  static std::string exePath() {
    std::string p = ROZ_EXE;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (auto& c : p) {
      if (c == '/') c = '\\';
    }
    return p;
  }
#else
  // Runs the program with exactly the environment of the fixture; its two
  // output streams go to files, which are read afterwards.
  RunResult run(const std::vector<std::string>& args) {
    std::string outPath = (root / "stdout").string(), errPath = (root / "stderr").string();
    testsupport::ChildOptions o;
    o.argv = {ROZ_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env.emplace();
    for (auto& [k, v] : env) o.env->push_back(k + "=" + v);
    o.out = outPath;
    o.err = errPath;
    o.dir = root.string();
    RunResult r;
    testsupport::ChildProcess child;
    if (auto err = child.start(o)) {
      ADD_FAILURE() << "cannot start " << ROZ_EXE << ": " << *err;
      return r;
    }
    EXPECT_TRUE(child.wait(std::chrono::seconds(60))) << ROZ_EXE << " did not end";
    r.status = child.exitStatus();
    r.out = platform::ReadFile(outPath).value();
    r.err = platform::ReadFile(errPath).value();
    return r;
  }
#endif

  // A settings manager that sees the same LOCALAPPDATA as the program.
  config::ConfigManager manager() {
    testsupport::ScopedEnv local("LOCALAPPDATA", env["LOCALAPPDATA"]);
    return config::NewConfigManager(build::kConfigKey);
  }

  testsupport::TempDir dir{"roz-main-test"};
  const fs::path root = fs::path(std::u8string(dir.path().begin(), dir.path().end()));
  std::map<std::string, std::string> env;
};

const std::string kHelp = std::string("上网认证客户端 v") + build::kVersion + "\n" +
                          "用法: mirnclient [--version | --help | --install-desktop | --delete-config]\n"
                          "  --version          版本信息\n"
                          "  --help             帮助信息\n"
                          "  --install-desktop  创建桌面快捷方式(pkexec提权)\n"
                          "  --delete-config    清除已保存的配置\n";

// The console mode's options, each on a line of its own after the six, and
// the window's --minimized last.
const std::vector<std::string> kConsoleHelpOptions = {"--login",          "--method",   "--server", "--account",
                                                      "--password-stdin", "--verbose",  "--status", "--logout",
                                                      "--quit",           "--minimized"};

TEST_F(MainCommands, HelpInBothSpellingsIsTheSameSixLinesAndTheConsoleOptionsAfterThem) {
  std::string help;
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"--help", "--version"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.substr(0, kHelp.size()), kHelp) << args[0];
    EXPECT_EQ(r.out, "");
    if (help.empty()) help = r.err;
    EXPECT_EQ(r.err, help) << args[0];
  }
  // The descriptions of lines 3 and on start in the 22nd column.
  size_t pos = 0;
  std::vector<std::string> lines;
  while (pos < help.size()) {
    size_t end = help.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "the help ends in a line feed";
    lines.push_back(help.substr(pos, end - pos));
    pos = end + 1;
  }
  ASSERT_EQ(lines.size(), 6 + kConsoleHelpOptions.size());
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& text = lines[i];
    EXPECT_EQ(text.substr(0, 2), "  ");
    EXPECT_EQ(text[20], ' ') << text;
    EXPECT_NE(text[21], ' ') << text;
    if (i >= 6) {
      EXPECT_EQ(text.substr(2, kConsoleHelpOptions[i - 6].size()), kConsoleHelpOptions[i - 6]) << text;
    }
  }
}

TEST_F(MainCommands, VersionIgnoresFurtherArguments) {
  const std::string want =
      std::string("上网认证客户端 v") + build::kVersion + "\n平台类型: " + build::kPlatformType + "\n";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-v"}, {"--version"}, {"--version", "--delete-config"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(MainCommands, DeleteConfigRemovesTheFileAndAlwaysSaysSo) {
  config::ConfigManager m = manager();
  ASSERT_FALSE(m.Save(config::DefaultConfig()));
  ASSERT_TRUE(platform::PathExists(m.configFile()));

  RunResult r = run({"--delete-config"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "配置已清除\n");
  EXPECT_FALSE(platform::PathExists(m.configFile()));

  r = run({"--delete-config"});  // nothing left to delete
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "配置已清除\n");

  // A file that cannot be removed (a directory in its place): same answer.
  fs::create_directories(fs::path(m.configFile()) / "inner");
  r = run({"--delete-config"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "配置已清除\n");
  EXPECT_TRUE(fs::exists(m.configFile()));
}

#ifndef _WIN32
// The desktop launcher (Linux only) starts the program itself, as the
// session's user: started through pkexec it would lose the session's display
// and could not open its window. Whether pkexec is installed changes nothing.
TEST_F(MainCommands, InstallDesktopStartsTheProgramItselfWithItsIcon) {
  RunResult r = run({"--install-desktop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const std::string apps = env["HOME"] + "/.local/share/applications";
  const std::string icon = env["APPDATA"] + "/rozivoveru/icon.png";
  EXPECT_EQ(r.err, "已创建: " + apps + "/tamrix.desktop\n在应用菜单搜索 上网认证 即可启动\n");
  char exe[4096];
  ASSERT_NE(::realpath(ROZ_EXE, exe), nullptr);
  EXPECT_EQ(platform::ReadFile(apps + "/tamrix.desktop").value(),
            "[Desktop Entry]\nType=Application\nName=上网认证\nComment=上网认证客户端\nExec=" + std::string(exe) +
                "\nIcon=" + icon + "\nTerminal=false\nCategories=Network;\n");
  // The icon is the program's own PNG image.
  auto png = platform::ReadFile(icon);
  ASSERT_TRUE(png.ok()) << icon;
  EXPECT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// On Linux the link methods go through NetworkManager, which authorizes the
// session's user itself: the start says so and asks for no root rights. The
// window cannot open here (no display), which ends the run after the hint.
TEST_F(MainCommands, StartHintSaysNetworkManagerNeedsNoRoot) {
  // The one-client channel's directory: the user's alone, as a session's is.
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  env["XDG_RUNTIME_DIR"] = (root / "run").string();
  RunResult r = run({});
  EXPECT_EQ(r.status, 1);
  const std::string hint =
      "提示: PPPoE和802.1X认证由NetworkManager完成, 以当前用户运行即可, 无需root权限。\n"
      "  创建桌面快捷方式: ./rozivoveru --install-desktop\n"
      "\n";
  EXPECT_EQ(r.err.substr(0, hint.size()), hint) << r.err;
  // GLFW says why between the two, and the last line says the window could
  // not be made, with GLFW's error number.
  const size_t lastLine = r.err.rfind('\n', r.err.size() - 2);
  ASSERT_NE(lastLine, std::string::npos) << r.err;
  EXPECT_EQ(r.err.substr(lastLine + 1), "无法创建窗口 (GLFW 错误 65544)\n") << r.err;
  EXPECT_EQ(r.err.find("管理员"), std::string::npos);
}

#endif  // !_WIN32

#endif  // ROZ_EXE

}  // namespace
