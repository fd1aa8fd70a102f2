// A program run by a test as a child process (Linux only): its own
// environment or this one's, its output in files, waited for with a limit,
// and never left behind: the destructor kills it if it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace testsupport {

struct ChildOptions {
  // argv[0] is the program: a path, or a name looked up on PATH.
  std::vector<std::string> argv;
  // "NAME=value" lines, exactly the child's environment; unset: a copy of
  // this process's environment.
  std::optional<std::vector<std::string>> env;
  // Where standard output goes: a file made afresh (mode 0600), or this
  // process's standard output when empty. "/dev/null" drops it.
  std::string out;
  // Likewise for standard error; errToOut sends it wherever out goes.
  std::string err;
  bool errToOut = false;
  // The working directory; empty: this process's.
  std::string dir;
  // A file standard input reads from; empty: /dev/null. A child never
  // reads the test's terminal.
  std::string in;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program. A program that cannot be executed still starts and
  // ends at once with status 127, as from a shell.
  common::MaybeError start(const ChildOptions& opts);

  pid_t pid() const { return pid_; }
  // False once it ended (it is reaped then).
  bool running();
  // Waits up to the limit; true when it ended.
  bool wait(std::chrono::milliseconds limit);
  // The exit status once it ended normally; -1 while it runs or after it
  // was ended by a signal.
  int exitStatus();
  // The signal that ended it, 0 if none did (or it still runs).
  int termSignal();
  // SIGTERM, then up to grace for it to end, then SIGKILL. The exit status,
  // 128 + the signal when a signal ended it, -1 when it had to be killed;
  // 0 when nothing was running.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(15));
  // SIGKILL at once, and reaped.
  void kill();

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;  // as from waitpid
};

// The peak resident memory of a running process so far (VmHWM of
// /proc/<pid>/status), in bytes; 0 when it cannot be read.
uint64_t PeakResidentBytes(pid_t pid);

// A whole file as it is now ("" when it cannot be read): for the output of a
// child that is still writing.
std::string ReadWholeFile(const std::string& path);

}  // namespace testsupport
