// Running programs: every argument arrives as exactly one argument, output
// of both streams is collected in order, exit statuses and start failures
// are worded as the rest of the program expects.
//
// The child is this test program itself: started with ROZ_PROCESS_CHILD set,
// it answers from a static initialiser, before the test framework starts.
#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "common/strings.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

// The arguments after the program name, as the child received them.
std::vector<std::string> ownArgs() {
  std::vector<std::string> out;
#ifdef _WIN32
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) out.push_back(platform::Narrow(argv[i]));
  ::LocalFree(argv);
#else
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  bool first = true;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    if (!first) out.push_back(all.substr(start, end - start));
    first = false;
    start = end + 1;
  }
#endif
  return out;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

void childMain(const std::string& mode) {
  if (mode == "echo") {
    // One argument per line, in hexadecimal, so any byte survives.
    for (const auto& a : ownArgs()) std::printf("%s\n", common::HexLower(a).c_str());
    std::fflush(stdout);
    std::exit(0);
  }
  if (mode == "bytes") {
    // Writes the bytes given in hexadecimal as they are, standing in for a
    // tool that prints in some code page; binary, so "\n" stays one byte.
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    auto args = ownArgs();
    std::string bytes = args.empty() ? std::string() : fromHex(args[0]);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (mode == "streams") {
    std::fputs("out1 ", stdout);
    std::fflush(stdout);
    std::fputs("err1 ", stderr);
    std::fflush(stderr);
    std::fputs("out2", stdout);
    std::fflush(stdout);
    std::exit(3);
  }
  if (mode == "sleep") {
    // Says it is ready, leaves a mark, then sleeps far longer than any test.
    std::fputs("ready", stdout);
    std::fflush(stdout);
    auto args = ownArgs();
    if (!args.empty()) {
      std::ofstream(args[0] + ".tmp") << "started";
      std::rename((args[0] + ".tmp").c_str(), args[0].c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::exit(0);
  }
  if (mode == "touch") {
    auto args = ownArgs();
    if (!args.empty()) {
      std::ofstream(args[0]) << "started";
    }
    std::exit(0);
  }
  std::exit(99);
}

const bool kIsChild = [] {
  const char* mode = std::getenv("ROZ_PROCESS_CHILD");
  if (mode && *mode) childMain(mode);
  return false;
}();

struct ChildMode {
  explicit ChildMode(const std::string& mode) { platform::Setenv("ROZ_PROCESS_CHILD", mode); }
  ~ChildMode() { platform::Unsetenv("ROZ_PROCESS_CHILD"); }
};

TEST(RunHidden, EveryArgumentArrivesAsOneUntouchedArgument) {
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "quote\"inside",
      "'single'",
      "a;b",
      "$(touch roz-should-not-exist)",
      "x&y|z<w>v",
      "\\",
      "trailing\\",
      "trailing two\\\\",
      "back\\\"quote",
      "\\\\server\\share path\\",
      "tab\there",
      "中文 密码",
      "p@ss\"w o'rd;$(id)&",
  };
  ChildMode child("echo");
  auto r = platform::RunHidden(platform::ExecutablePath(), args);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> got;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    got.push_back(fromHex(line));
  }
  EXPECT_EQ(got, args);
  EXPECT_FALSE(platform::PathExists("roz-should-not-exist"));
}

TEST(RunHidden, CollectsBothStreamsInOrderAndWordsTheExitStatus) {
  ChildMode child("streams");
  auto r = platform::RunHidden(platform::ExecutablePath(), {});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output, "out1 err1 out2");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.error, "exit status 3");
}

// Plain ASCII, the tools' usual answer, arrives byte for byte from both
// kinds of run, line ends included.
TEST(RunHidden, AsciiOutputArrivesByteForByte) {
  const std::string text = "Command completed successfully.\r\nPPP: 0x2f [ok]\n";
  ChildMode child("bytes");
  auto plain = platform::RunHidden(platform::ExecutablePath(), {common::HexLower(text)});
  auto cancellable = platform::RunHidden(platform::ExecutablePath(), {common::HexLower(text)}, common::NewSignal());
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(plain.output, text);
  EXPECT_EQ(cancellable.output, text);
}

TEST(RunHidden, MissingProgramIsAStartFailure) {
  auto r = platform::RunHidden("roz-no-such-tool.exe", {"x"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error, std::string("exec: \"roz-no-such-tool.exe\": executable file not found in ") +
                         (platform::kIsWindows ? "%PATH%" : "$PATH"));
}

TEST(RunHidden, ArgumentWithAZeroByteIsRefusedNotShortened) {
  ChildMode child("echo");
  auto r = platform::RunHidden(platform::ExecutablePath(), {std::string("ab\0cd", 5)});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error, "");
}

TEST(RunHiddenCancellable, AnUnfiredSignalChangesNothing) {
  struct Case {
    const char* mode;  // null: no child mode, the program is missing
    std::string program;
  } cases[] = {
      {"streams", platform::ExecutablePath()},
      {"echo", platform::ExecutablePath()},
      {nullptr, "roz-no-such-tool.exe"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<ChildMode> child;
    if (c.mode) child = std::make_unique<ChildMode>(c.mode);
    auto plain = platform::RunHidden(c.program, {"a b", "c"});
    auto signal = common::NewSignal();
    auto cancellable = platform::RunHidden(c.program, {"a b", "c"}, signal);
    SCOPED_TRACE(c.mode ? c.mode : c.program);
    EXPECT_EQ(cancellable.started, plain.started);
    EXPECT_FALSE(cancellable.cancelled);
    EXPECT_EQ(cancellable.exitCode, plain.exitCode);
    EXPECT_EQ(cancellable.output, plain.output);
    EXPECT_EQ(cancellable.error, plain.error);
    EXPECT_FALSE(signal->fired());
  }
}

TEST(RunHiddenCancellable, AFiredSignalStartsNothing) {
  testsupport::TempDir dir;
  const std::string marker = dir / "touched";
  auto signal = common::NewSignal();
  signal->fire();
  ChildMode child("touch");
  auto r = platform::RunHidden(platform::ExecutablePath(), {marker}, signal);
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.error, platform::kProcessCancelled);
  EXPECT_EQ(r.output, "");
  // The same run without the signal does start, so the mark is a real check.
  EXPECT_FALSE(platform::PathExists(marker));
  EXPECT_EQ(platform::RunHidden(platform::ExecutablePath(), {marker}).error, "");
  EXPECT_TRUE(platform::PathExists(marker));
}

TEST(RunHiddenCancellable, FiringFromAnotherThreadEndsALongRun) {
  testsupport::TempDir dir;
  const std::string marker = dir / "started";
  auto signal = common::NewSignal();
  platform::ProcessResult r;
  {
    ChildMode child("sleep");
    std::thread run([&] { r = platform::RunHidden(platform::ExecutablePath(), {marker}, signal); });
    const bool started = testsupport::WaitFor([&] { return platform::PathExists(marker); }, std::chrono::seconds(30));
    signal->fire();
    run.join();  // would take the child's whole minute if the signal did nothing
    ASSERT_TRUE(started);
  }
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.error, platform::kProcessCancelled);
  EXPECT_EQ(r.exitCode, -1);
  // What the program wrote before it was stopped is kept.
  EXPECT_EQ(r.output, "ready");
}

TEST(RunHiddenCancellable, ADeadlineEndsALongRunWithNobodyToCancelIt) {
  testsupport::TempDir dir;
  const std::string marker = dir / "started";
  platform::ProcessResult r;
  {
    ChildMode child("sleep");
    // The child sleeps a minute; the run ends at its deadline (long enough
    // for a slow start under Wine to write the marker first).
    r = platform::RunHidden(platform::ExecutablePath(), {marker}, nullptr, std::chrono::seconds(5));
  }
  EXPECT_TRUE(platform::PathExists(marker)) << "the child never started";
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.error, platform::kProcessTimedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.output, "ready");
}

TEST(StartDetached, StartsWithoutWaitingAndLeavesNoChildBehind) {
  std::random_device rd;
  std::string marker =
      platform::JoinPath({platform::TempDir(), "roz-detached-" + std::to_string(rd()) + std::to_string(rd()) + ".txt"});
  platform::RemoveFile(marker);
  {
    ChildMode child("touch");
    ASSERT_TRUE(platform::StartDetached(platform::ExecutablePath(), {marker}));
  }
  // Bounded wait for the detached program to do its work.
  auto written = [&] {
    auto content = platform::ReadFile(marker);
    return content.ok() && *content == "started";
  };
  for (int i = 0; i < 200 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(written());
  platform::RemoveFile(marker);
#ifndef _WIN32
  // The program was handed to init: this process has no child to reap,
  // running or dead.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
#endif
}

TEST(WaitProcessEnd, ARunningProcessIsWaitedForAndAMissingOneHasEnded) {
  // This process runs: the wait gives up after its time.
  EXPECT_FALSE(platform::WaitProcessEnd(platform::CurrentProcessId(), std::chrono::milliseconds(50)));
  // No process has an id this high on either system.
  EXPECT_TRUE(platform::WaitProcessEnd(0x3FFFFFF0, std::chrono::milliseconds(0)));
}

TEST(StartDetached, MissingProgramGivesFalse) { EXPECT_FALSE(platform::StartDetached("roz-no-such-tool.exe", {})); }

// The splitting rules of CommandLineToArgvW and the C runtime for every
// argument after the program name; the program name is taken up to the
// closing quote or the first blank.
std::vector<std::string> splitWindows(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  std::string cur;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') cur += line[i++];
    ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') cur += line[i++];
  }
  out.push_back(cur);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    cur.clear();
    bool inQuotes = false;
    while (i < line.size()) {
      if (!inQuotes && (line[i] == ' ' || line[i] == '\t')) break;
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        cur.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          cur += '"';
        } else if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
          cur += '"';  // "" inside quotes: a literal quote
          ++i;
        } else {
          inQuotes = !inQuotes;
        }
        ++i;
      } else {
        cur.append(backslashes, '\\');
        if (i < line.size() && (inQuotes || (line[i] != ' ' && line[i] != '\t'))) cur += line[i++];
      }
    }
    out.push_back(cur);
  }
  return out;
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"rasdial.exe", "tamrix-pppoe", "/disconnect"}, "rasdial.exe tamrix-pppoe /disconnect"},
      {{"netsh", "lan", "disconnect", ""}, "netsh lan disconnect \"\""},
      {{"C:\\Program Files\\x.exe", "a b"}, "\"C:\\Program Files\\x.exe\" \"a b\""},
      {{"p", "a\"b"}, "p \"a\\\"b\""},
      {{"p", "a\\b"}, "p a\\b"},
      {{"p", "a b\\"}, "p \"a b\\\\\""},
      {{"p", "x&y;$(z)"}, "p x&y;$(z)"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::WindowsCommandLine(c.args), c.line);
}

TEST(WindowsCommandLine, SplitsBackIntoTheSameArguments) {
  const std::vector<std::string> args = {"C:\\Windows\\System32\\rasdial.exe",
                                         "tamrix-pppoe",
                                         "user@realm",
                                         "pa\"ss w'o;r$(d)&",
                                         "",
                                         "\\",
                                         "\\\\",
                                         "a\\\\\"b",
                                         "ends with \\",
                                         "\"",
                                         "\"\"",
                                         " ",
                                         "filename=C:\\Users\\A B\\AppData\\Local\\Temp\\tamrix-1\\tamrix_8021x.xml"};
  EXPECT_EQ(splitWindows(platform::WindowsCommandLine(args)), args);
}

}  // namespace
