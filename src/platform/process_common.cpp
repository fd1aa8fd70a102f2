/*
 * Decides before a start whether a run may go ahead, turns its timeout into a fixed deadline, and
 * fills in the result of a stopped run.
 */
#include "platform/process_common.h"

#include <string_view>

namespace platform::process {

bool HasNul(const std::string& program, const std::vector<std::string>& args) {
  if (program.find('\0') != std::string::npos) return true;
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return true;
  }
  return false;
}

bool ReadyToRun(const std::string& program, const std::vector<std::string>& args, const common::Signal& cancel,
                const std::string& invalidArgument, std::string& path, ProcessResult& r) {
  // Checked first, so a run already cancelled reports that even when the program is missing too.
  if (cancel && cancel->fired()) {
    r.cancelled = true;
    r.error = kProcessCancelled;
    return false;
  }
  auto found = LookPath(program);
  if (!found) {
    r.error = found.error();
    return false;
  }
  path = *found;
  // Comes after the lookup because the refusal names the path found.
  if (HasNul(program, args)) {
    r.error = "fork/exec " + path + ": " + invalidArgument;
    return false;
  }
  return true;
}

std::optional<std::chrono::steady_clock::time_point> DeadlineIn(std::chrono::milliseconds timeout) {
  // RunHidden without a timeout passes 0 and so gets no deadline.
  if (timeout.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + timeout;
}

// reason must not be null; exitCode is left untouched, so it keeps its default -1.
void MarkStopped(ProcessResult& r, const char* reason) {
  // Compared as texts: each file may hold its own copy of the literal.
  r.cancelled = std::string_view(reason) == kProcessCancelled;
  r.timedOut = std::string_view(reason) == kProcessTimedOut;
  r.error = reason;
}

}  // namespace platform::process
