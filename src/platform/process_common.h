// What starting a program does the same way on both systems: the checks
// made before anything is started. Internal to the platform package.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/signal.h"
#include "platform/platform.h"

namespace platform::process {

// A cancellable run looks at its signal this often while it waits.
inline constexpr int kCancelPollMs = 20;

// When a run is to be stopped: its signal fired, or its deadline passed.
struct StopWhen {
  const common::Signal& cancel;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Whether the run can be stopped at all (else it is the plain, blocking one).
  bool active() const { return cancel != nullptr || deadline.has_value(); }
  // kProcessCancelled or kProcessTimedOut once the run must stop; null
  // while it may go on.
  const char* reason() const {
    if (cancel && cancel->fired()) return kProcessCancelled;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return kProcessTimedOut;
    return nullptr;
  }
};
// The deadline of a run given timeout from now; none for 0 or less.
std::optional<std::chrono::steady_clock::time_point> DeadlineIn(std::chrono::milliseconds timeout);
// Fills in a stopped run's result for the reason it was stopped.
void MarkStopped(ProcessResult& r, const char* reason);

// A command line cannot carry a zero byte inside an argument; refusing is
// better than silently handing the program a shortened text.
bool HasNul(const std::string& program, const std::vector<std::string>& args);

// The checks before a run: a cancel already fired, a program not found, a
// zero byte in an argument. False with r filled in when the run must not
// start; true with path set to the program found. invalidArgument is the
// system's text for the zero-byte refusal.
bool ReadyToRun(const std::string& program, const std::vector<std::string>& args, const common::Signal& cancel,
                const std::string& invalidArgument, std::string& path, ProcessResult& r);

}  // namespace platform::process
