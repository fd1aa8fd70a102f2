// Starting other programs on Linux. Arguments always travel as a list
// straight to execve: no shell ever sees them, so blanks, quotes, ";", "$(...)"
// or "&" inside an argument (a password, say) arrive untouched.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "common/strings.h"
#include "platform/platform.h"
#include "platform/process_common.h"

extern char** environ;

namespace platform {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

// argv for execve; the strings must outlive the call.
std::vector<char*> makeArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? std::string() : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    std::string text = name ? name : "signal " + std::to_string(WTERMSIG(status));
    return "signal: " + common::ToLowerASCII(text);
  }
  return "exit status unknown";
}

using process::kCancelPollMs;
// A stopped program gets this long to end on SIGTERM before SIGKILL.
constexpr int kTermGraceMs = 500;

// Whether the child has ended, without reaping it: until it is reaped its
// PID, and with it the ID of its process group, cannot pass to another
// process, so signalling the group stays safe.
bool hasEnded(pid_t pid) {
  siginfo_t info;
  ::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

// Stops the child and everything it started (its process group): SIGTERM
// first, so a tool may tidy up; SIGKILL after the grace, which also reaches
// members that ignore SIGTERM or outlived the child.
void stopGroup(pid_t pid) {
  ::kill(-pid, SIGTERM);
  for (int waited = 0; waited < kTermGraceMs && !hasEnded(pid); waited += 10) ::usleep(10 * 1000);
  ::kill(-pid, SIGKILL);
}

// Takes what is already in the pipe without waiting for more: after a stop,
// the output written up to it is kept, but a process that escaped the group
// and still holds the pipe must not hold up the return.
void drainReady(int fd, std::string& out) {
  char buf[8192];
  for (int rounds = 0; rounds < 64; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

common::Result<std::string> LookPath(const std::string& program) {
  using R = common::Result<std::string>;
  if (program.find('/') != std::string::npos) return R::Ok(program);
  std::string notFound = "exec: \"" + program + "\": executable file not found in $PATH";
  if (program.empty()) return R::Err(notFound);
  std::string path = Getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would mean "the current directory", from
    // which nothing is ever started.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + program;
    if (isExecutableFile(candidate)) return R::Ok(candidate);
  }
  return R::Err(notFound);
}

ProcessResult RunHidden(const std::string& program, const std::vector<std::string>& args) {
  return RunHidden(program, args, nullptr);
}

ProcessResult RunHidden(const std::string& program, const std::vector<std::string>& args,
                        const common::Signal& cancel) {
  return RunHidden(program, args, cancel, std::chrono::milliseconds(0));
}

ProcessResult RunHidden(const std::string& program, const std::vector<std::string>& args, const common::Signal& cancel,
                        std::chrono::milliseconds timeout) {
  ProcessResult r;
  std::string path;
  if (!process::ReadyToRun(program, args, cancel, ErrorText(EINVAL), path, r)) return r;
  const process::StopWhen stop{cancel, process::DeadlineIn(timeout)};
  // Only a run that may be stopped waits in slices; the plain one blocks.
  const bool cancellable = stop.active();

  // Close-on-exec, so that programs started at the same time by other tasks
  // never inherit this pipe and keep it open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = "pipe: " + ErrorText(errno);
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);

  // The child starts with default signal handling and no blocked signals,
  // whatever this process has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cancellable) {
    // A process group of its own, so a stop reaches whatever the program
    // starts too (a shell script's commands, a dialer's helpers).
    posix_spawnattr_setpgroup(&attr, 0);
    spawnFlags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, spawnFlags);

  auto argv = makeArgv(program, args);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.error = "fork/exec " + path + ": " + ErrorText(rc);
    return r;
  }
  r.started = true;

  const auto stopped = [&](const char* reason) {
    stopGroup(pid);
    drainReady(fds[0], r.output);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    process::MarkStopped(r, reason);
    return r;
  };

  char buf[8192];
  for (;;) {
    if (cancellable) {
      if (const char* why = stop.reason()) return stopped(why);
      pollfd p{fds[0], POLLIN, 0};
      int ready = ::poll(&p, 1, kCancelPollMs);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
    }
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }

  // The output may end before the program does (it can close its streams);
  // a cancellable run keeps looking at the signal until then.
  if (cancellable) {
    while (!hasEnded(pid)) {
      if (const char* why = stop.reason()) return stopped(why);
      ::usleep(kCancelPollMs * 1000);
    }
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      r.error = "wait: " + ErrorText(errno);
      return r;
    }
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.error = exitText(status);
  return r;
}

bool StartDetached(const std::string& path, const std::vector<std::string>& args) {
  auto found = LookPath(path);
  if (!found || process::HasNul(path, args)) return false;
  // Everything the children need is prepared before fork: after it, in a
  // process with several threads, only async-signal-safe calls are allowed.
  std::string exe = *found;
  auto argv = makeArgv(path, args);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return false;

  // Double fork: the middle child ends at once and is reaped here, the
  // grandchild is adopted by init, so nothing is left as a zombie and nothing
  // here waits for the program.
  pid_t mid = ::fork();
  if (mid < 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return false;
  }
  if (mid == 0) {
    ::close(errPipe[0]);
    ::setsid();
    pid_t pid = ::fork();
    if (pid != 0) ::_exit(pid < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    ::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (devnull > 2) ::close(devnull);
    }
    ::execve(exe.c_str(), argv.data(), environ);
    int err = errno;
    ssize_t ignored = ::write(errPipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(errPipe[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; an errno arrives when it failed.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return n == 0;
}

void DisableCoreDumps() {
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void ExitProcess(int status) {
  // Console lines are flushed as they are written; this only makes sure
  // nothing still buffered is lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

int64_t CurrentProcessId() { return ::getpid(); }

bool WaitProcessEnd(int64_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  // Not necessarily our child, so there is nothing to wait on: look every
  // few milliseconds. One that has ended but was not collected yet by its
  // parent (state Z in /proc) holds nothing any more and counts as ended.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    if (auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat")) {
      // "pid (name) S ...": the state follows the last ')'.
      const size_t close = stat->rfind(')');
      if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace platform
