// What starting a program does the same way on both systems: the checks
// made before anything is started. Internal to the platform package.
#pragma once

#include <string>
#include <vector>

#include "common/signal.h"
#include "platform/platform.h"

namespace platform::process {

// A cancellable run looks at its signal this often while it waits.
inline constexpr int kCancelPollMs = 20;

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
