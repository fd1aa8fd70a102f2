/*
 * Forks and executes a program for a test, then follows it by polling waitpid. The wait status is
 * stored once, when running() or kill() reaps the child, and the exit code, signal and stop result
 * are decoded from that copy. An object can start another program once the previous one has ended.
 * Two helpers read a file's current content and a process's peak memory.
 */
#include "support/child_process_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Opens an output file for the child; only calls that are safe between fork
// and exec.
int openOut(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); }

}  // namespace

ChildProcess::~ChildProcess() { kill(); }

common::MaybeError ChildProcess::start(const ChildOptions& opts) {
  if (pid_ > 0 && running()) return std::string("a child is still running");
  if (opts.argv.empty()) return std::string("no program given");
  pid_ = -1;
  ended_ = false;
  status_ = 0;

  // Everything the child needs is made before fork: after it, in a process
  // with threads, only plain system calls are safe.
  std::vector<char*> argv, envp;
  // The pointers refer to strings owned by opts, which outlives this call; exec needs a null entry
  // to end the list.
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char** env = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  const bool lookUp = opts.argv[0].find('/') == std::string::npos;

  pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    // Setup failures in the child end with 126, a failed exec with 127. _exit skips the exit
    // handlers and stdio buffers inherited from the parent.
    int in = ::open(opts.in.empty() ? "/dev/null" : opts.in.c_str(), O_RDONLY);
    if (in < 0) ::_exit(126);
    ::dup2(in, 0);
    if (!opts.out.empty()) {
      int fd = openOut(opts.out);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, 1);
    }
    // Descriptor 1 already has its final target here, so copying it sends both streams to one file
    // with a shared offset.
    if (opts.errToOut) {
      ::dup2(1, 2);
    } else if (!opts.err.empty()) {
      int fd = openOut(opts.err);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, 2);
    }
    // Done after the files are opened, so relative in, out and err paths resolve against the
    // parent's directory, while a relative argv[0] resolves against dir.
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) ::_exit(126);
    if (lookUp) {
      ::execvpe(argv[0], argv.data(), env);
    } else {
      ::execve(argv[0], argv.data(), env);
    }
    ::_exit(127);
  }
  pid_ = pid;
  return std::nullopt;
}

// WNOHANG makes waitpid return 0 while the child lives. Once it is reaped, ended_ prevents another
// waitpid on a pid the system may reuse.
bool ChildProcess::running() {
  if (pid_ <= 0 || ended_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    ended_ = true;
    status_ = st;
    return false;
  }
  return true;
}

bool ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The state is checked before the clock, so even a zero limit notices a child that has already
  // ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int ChildProcess::exitStatus() {
  // running() comes first because it may reap the child and fill status_; ended_ is still false if
  // nothing was started.
  if (running() || !ended_) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::termSignal() {
  if (running() || !ended_) return 0;
  return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return 0;
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait(grace)) {
      kill();
      return -1;
    }
  }
  // A child ended by SIGTERM (15) gives 143.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

void ChildProcess::kill() {
  if (pid_ <= 0 || !running()) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  ended_ = true;
  status_ = st;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t PeakResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    unsigned long long kb = 0;
    // The space in the format matches any run of blanks or tabs, so 2048 kB gives 2097152.
    if (std::sscanf(line.c_str(), "VmHWM: %llu kB", &kb) == 1) return kb * 1024;
  }
  return 0;
}

}  // namespace testsupport
