// Program lookup and start failures on Linux, with stand-in scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/strings.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

class PathDir : public ::testing::Test {
 protected:
  void SetUp() override { env.set("PATH", "/nonexistent:relative/dir::" + dir); }
  void script(const std::string& name, const std::string& body, int mode = 0755) {
    std::string path = dir + "/" + name;
    ASSERT_FALSE(platform::WriteFile(path, "#!/bin/sh\n" + body, mode));
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
  }
  testsupport::TempDir tmp{"roz-proc"};
  const std::string dir = tmp.path();
  testsupport::ScopedEnv env;
};

TEST_F(PathDir, FindsProgramsOnPathSkippingEmptyAndRelativeEntries) {
  script("roz-tool", "echo \"$#:$1\"\n");
  auto found = platform::LookPath("roz-tool");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, dir + "/roz-tool");
  auto r = platform::RunHidden("roz-tool", {"a b c"});
  EXPECT_EQ(r.output, "1:a b c\n");
  EXPECT_EQ(r.error, "");
}

TEST_F(PathDir, FileWithoutExecuteBitIsNotAProgram) {
  script("roz-data", "exit 0\n", 0644);
  auto r = platform::RunHidden("roz-data", {});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "exec: \"roz-data\": executable file not found in $PATH");
}

TEST_F(PathDir, ExplicitPathThatCannotRunNamesTheReason) {
  auto r = platform::RunHidden(dir + "/missing", {});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "fork/exec " + dir + "/missing: no such file or directory");
}

TEST_F(PathDir, SignalDeathIsAnError) {
  script("roz-kill", "kill -9 $$\n");
  auto r = platform::RunHidden("roz-kill", {});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.error, "signal: killed");
}

TEST_F(PathDir, StandardInputIsEmpty) {
  script("roz-cat", "/bin/cat; echo end\n");
  auto r = platform::RunHidden("roz-cat", {});
  EXPECT_EQ(r.output, "end\n");
}

// Whether a process still runs: a zombie waiting for its parent (init, for
// an orphan) no longer counts.
bool running(int pid) {
  auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X';
}

int readPid(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? std::atoi(text->c_str()) : 0;
}

// A cancelled run ends the program and what it started: the script and the
// long sleep it runs in the background are both gone, also when they ignore
// SIGTERM and only SIGKILL ends them.
TEST_F(PathDir, CancelEndsTheProgramAndEverythingItStarted) {
  struct Case {
    const char* name;
    const char* prelude;
  } cases[] = {
      {"ends on SIGTERM", ""},
      {"ignores SIGTERM", "trap '' TERM\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shellPid = dir + "/shell.pid", sleepPid = dir + "/sleep.pid";
    platform::RemoveFile(shellPid);
    platform::RemoveFile(sleepPid);
    script("roz-dial", std::string(c.prelude) + "echo dialing\n/bin/sleep 60 &\necho $! > '" + sleepPid +
                           ".tmp'; /bin/mv '" + sleepPid + ".tmp' '" + sleepPid + "'\necho $$ > '" + shellPid +
                           ".tmp'; /bin/mv '" + shellPid + ".tmp' '" + shellPid + "'\nwait\necho never\n");
    auto signal = common::NewSignal();
    platform::ProcessResult r;
    std::thread run([&] { r = platform::RunHidden("roz-dial", {}, signal); });
    const bool started = testsupport::WaitFor(
        [&] { return platform::PathExists(shellPid) && platform::PathExists(sleepPid); }, std::chrono::seconds(30));
    signal->fire();
    run.join();
    ASSERT_TRUE(started);

    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.error, "cancelled");
    EXPECT_EQ(r.output, "dialing\n");
    const int shell = readPid(shellPid), sleeper = readPid(sleepPid);
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    // The script was reaped by the run itself; the orphaned sleep is reaped
    // by init in its own time, so it is given a moment.
    EXPECT_FALSE(running(shell));
    EXPECT_TRUE(testsupport::WaitFor([&] { return !running(sleeper); }, std::chrono::seconds(10)));
  }
}

// A run with a deadline and no one to cancel it: a program that hangs is
// stopped with everything it started once the time is up, and the result
// says so; one that ends in time is not touched.
TEST_F(PathDir, ADeadlineEndsAHangingProgramAndEverythingItStarted) {
  struct Case {
    const char* name;
    const char* prelude;
    common::Signal cancel;
  } cases[] = {
      {"ends on SIGTERM", "", nullptr},
      {"ignores SIGTERM", "trap '' TERM\n", nullptr},
      {"with a signal that never fires", "", common::NewSignal()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sleepPid = dir + "/sleep.pid";
    platform::RemoveFile(sleepPid);
    script("roz-hang", std::string(c.prelude) + "echo hanging\n/bin/sleep 60 &\necho $! > '" + sleepPid +
                           ".tmp'; /bin/mv '" + sleepPid + ".tmp' '" + sleepPid + "'\nwait\necho never\n");
    auto r = platform::RunHidden("roz-hang", {}, c.cancel, std::chrono::milliseconds(500));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.error, platform::kProcessTimedOut);
    EXPECT_EQ(r.output, "hanging\n");
    const int sleeper = readPid(sleepPid);
    ASSERT_GT(sleeper, 0) << "the script never got as far as its sleep";
    EXPECT_TRUE(testsupport::WaitFor([&] { return !running(sleeper); }, std::chrono::seconds(10)));
  }

  script("roz-quick", "echo done\nexit 3\n");
  auto quick = platform::RunHidden("roz-quick", {}, nullptr, std::chrono::seconds(30));
  EXPECT_FALSE(quick.timedOut);
  EXPECT_EQ(quick.exitCode, 3);
  EXPECT_EQ(quick.error, "exit status 3");
  EXPECT_EQ(quick.output, "done\n");
}

TEST_F(PathDir, ProgramThatClosesItsOutputEarlyCanStillBeCancelled) {
  const std::string marker = dir + "/quiet";
  script("roz-quiet", "exec >/dev/null 2>&1\n: > '" + marker + "'\nexec /bin/sleep 60\n");
  auto signal = common::NewSignal();
  platform::ProcessResult r;
  std::thread run([&] { r = platform::RunHidden("roz-quiet", {}, signal); });
  const bool quiet = testsupport::WaitFor([&] { return platform::PathExists(marker); }, std::chrono::seconds(30));
  signal->fire();
  run.join();
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.error, "cancelled");
}

}  // namespace

namespace {

// Tools on Linux print UTF-8, so the output is handed over as written, even
// bytes that are text in another encoding (here "已连接" in GBK).
TEST(RunHidden, LinuxKeepsTheOutputBytesAsWritten) {
  const std::string gbk = "\xd2\xd1\xc1\xac\xbd\xd3 \xff\r\n";
  testsupport::ScopedEnv child("ROZ_PROCESS_CHILD", "bytes");
  auto r = platform::RunHidden(platform::ExecutablePath(), {common::HexLower(gbk)});
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, gbk);
}

}  // namespace
