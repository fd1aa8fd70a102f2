// Linux only: the instance channel's socket and its directory. A socket a
// crashed instance left behind is taken over; anything planted where the
// socket, its lock or its directory belong is refused and left as it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "platform/instance.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

constexpr int kAskMs = 10000;

std::string uniqueName() { return "roz-inst-test-" + std::to_string(std::random_device{}()); }

InstanceHandler answering(const std::string& text) {
  return [text](const std::string&) { return text; };
}

// The file type bits of what is at path itself (links not followed); 0 when
// nothing is there.
mode_t typeAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// A socket file with nobody listening: what a killed instance leaves.
void leaveStaleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
  ASSERT_EQ(typeAt(path), S_IFSOCK);
}

TEST(LinuxInstance, AStaleSocketIsTakenOver) {
  testsupport::TempDir dir("roz-inst");
  testsupport::ScopedEnv env("XDG_RUNTIME_DIR", dir.path());
  const std::string name = uniqueName();
  leaveStaleSocket(dir / (name + ".sock"));
  EXPECT_EQ(AskInstance(name, "show", kAskMs), std::nullopt) << "a stale socket answered";

  auto server = ClaimInstance(name, answering("new"));
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(*server) << "the stale socket kept the name";
  EXPECT_EQ(AskInstance(name, "show", kAskMs), std::optional<std::string>("new"));
  server->reset();
  EXPECT_EQ(typeAt(dir / (name + ".sock")), 0u) << "the socket outlived its server";
}

TEST(LinuxInstance, PlantedPathsAreRefusedAndLeftAlone) {
  // Another instance of the user in a directory of its own: a link to its
  // socket must not reach it.
  testsupport::TempDir elsewhere("roz-inst-other");
  const std::string name = uniqueName();
  std::unique_ptr<InstanceServer> other;
  {
    testsupport::ScopedEnv env("XDG_RUNTIME_DIR", elsewhere.path());
    auto r = ClaimInstance(name, answering("elsewhere"));
    ASSERT_TRUE(r.ok() && *r) << r.error();
    other = std::move(*r);
  }
  const std::string otherSocket = elsewhere / (name + ".sock");

  struct Case {
    const char* what;
    // Plants something in the fresh directory; returns the runtime directory
    // to use and the path whose kind must stay as planted.
    std::function<std::pair<std::string, std::string>(const std::string& dir)> plant;
  };
  const Case cases[] = {
      {"the socket path is a link to another live socket",
       [&](const std::string& dir) {
         std::string p = dir + "/" + name + ".sock";
         EXPECT_EQ(::symlink(otherSocket.c_str(), p.c_str()), 0);
         return std::make_pair(dir, p);
       }},
      {"the socket path is a directory",
       [&](const std::string& dir) {
         std::string p = dir + "/" + name + ".sock";
         EXPECT_EQ(::mkdir(p.c_str(), 0700), 0);
         return std::make_pair(dir, p);
       }},
      {"the socket path is a plain file",
       [&](const std::string& dir) {
         std::string p = dir + "/" + name + ".sock";
         EXPECT_FALSE(WriteFile(p, "x", 0600));
         return std::make_pair(dir, p);
       }},
      {"the lock file is a link",
       [&](const std::string& dir) {
         std::string p = dir + "/" + name + ".lock";
         std::string target = dir + "/target";
         EXPECT_FALSE(WriteFile(target, "", 0600));
         EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
         return std::make_pair(dir, p);
       }},
      {"the runtime directory is a link to a private directory",
       [&](const std::string& dir) {
         std::string real = dir + "/real";
         std::string link = dir + "/link";
         EXPECT_EQ(::mkdir(real.c_str(), 0700), 0);
         EXPECT_EQ(::symlink(real.c_str(), link.c_str()), 0);
         return std::make_pair(link, link);
       }},
      {"the runtime directory is open to others",
       [&](const std::string& dir) {
         std::string open = dir + "/open";
         EXPECT_EQ(::mkdir(open.c_str(), 0700), 0);
         EXPECT_EQ(::chmod(open.c_str(), 0755), 0);
         return std::make_pair(open, open);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir("roz-inst");
    auto [runtime, planted] = c.plant(dir.path());
    const mode_t kind = typeAt(planted);
    ASSERT_NE(kind, 0u);
    testsupport::ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(AskInstance(name, "show", kAskMs), std::nullopt);
    auto r = ClaimInstance(name, answering("here"));
    EXPECT_FALSE(r.ok()) << "claimed";
    EXPECT_EQ(typeAt(planted), kind) << "the planted path was changed";
  }
  // The other instance was never disturbed.
  testsupport::ScopedEnv env("XDG_RUNTIME_DIR", elsewhere.path());
  EXPECT_EQ(AskInstance(name, "show", kAskMs), std::optional<std::string>("elsewhere"));
}

TEST(LinuxInstance, ADirectoryOfAnotherUserIsRefused) {
  testsupport::TempDir dir("roz-inst");
  EXPECT_EQ(CheckChannelDir(dir.path(), ::geteuid()), std::nullopt);
  auto err = CheckChannelDir(dir.path(), ::geteuid() + 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("owned by uid " + std::to_string(::geteuid())), std::string::npos) << *err;
  // Where the test may give the directory away (root outside a user
  // namespace), the claim itself is refused too.
  if (::chown(dir.path().c_str(), 65534, 65534) == 0) {
    testsupport::ScopedEnv env("XDG_RUNTIME_DIR", dir.path());
    EXPECT_FALSE(ClaimInstance(uniqueName(), answering("x")).ok());
    EXPECT_EQ(::chown(dir.path().c_str(), ::geteuid(), ::getegid()), 0);
  }
}

TEST(LinuxInstance, WithoutARuntimeDirectoryAPrivateDirectoryUnderHomeIsUsed) {
  testsupport::TempDir home("roz-inst-home");
  testsupport::ScopedEnv env;
  env.unset("XDG_RUNTIME_DIR");
  env.set("HOME", home.path());
  const std::string name = uniqueName();
  // What another user could make first in /tmp: a directory of the old fixed
  // name, open to all. It no longer matters.
  const std::string squatted = "/tmp/" + name + "-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(squatted.c_str(), 0777), 0);
  const std::string dir = home / (".cache/" + name + "-channel");
  EXPECT_EQ(ChannelDirUnderHome(name), dir);

  // Planted in the home before the first start: a link is never used.
  testsupport::TempDir target("roz-inst");
  ASSERT_EQ(::mkdir((home / ".cache").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.path().c_str(), dir.c_str()), 0);
  EXPECT_FALSE(ClaimInstance(name, answering("x")).ok());
  EXPECT_EQ(typeAt(target / (name + ".sock")), 0u) << "a socket was made through the link";
  ::unlink(dir.c_str());

  auto r = ClaimInstance(name, answering("home"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r) << "the name counts as taken";
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(typeAt(dir + "/" + name + ".sock"), S_IFSOCK);
  EXPECT_EQ(AskInstance(name, "show", kAskMs), std::optional<std::string>("home"));
  EXPECT_EQ(typeAt(squatted + "/" + name + ".sock"), 0u);
  r->reset();
  ::rmdir(squatted.c_str());
}

// CPU time of this whole process so far.
std::chrono::microseconds processCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

TEST(LinuxInstance, AFailingAcceptDoesNotSpinAndTheChannelRecovers) {
  testsupport::TempDir dir("roz-inst");
  testsupport::ScopedEnv env("XDG_RUNTIME_DIR", dir.path());
  const std::string name = uniqueName();
  auto server = ClaimInstance(name, answering("back"));
  ASSERT_TRUE(server.ok() && *server) << server.error();

  // A client waits in the queue while this process may open no descriptor
  // more: every accept fails with EMFILE and leaves it queued.
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir / (name + ".sock");
  sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  testing::internal::CaptureStdout();
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // A loop that retried at once would keep a core busy all along (more than
  // half a second of it even on a loaded machine); the pauses leave it idle.
  const auto cpuBefore = processCpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto cpuUsed = processCpu() - cpuBefore;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ::close(client);
  EXPECT_LT(cpuUsed, std::chrono::milliseconds(100)) << "the channel's thread spun on accept";

  // Once descriptors are there again, the channel answers again.
  std::optional<std::string> answer;
  for (int i = 0; i < 100 && !answer; ++i) answer = AskInstance(name, "status", kAskMs);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer, std::optional<std::string>("back"));
  EXPECT_NE(out.find("[Instance] 单实例通道暂时无法接受连接: accept: too many open files"), std::string::npos) << out;
}

}  // namespace
}  // namespace platform
