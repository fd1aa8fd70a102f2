// The only place that knows the operating system. Everything here has a
// Linux implementation (*_linux.cpp) and a Windows one (*_windows.cpp);
// text crosses the border as UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace platform {

#ifdef _WIN32
inline constexpr bool kIsWindows = true;
#else
inline constexpr bool kIsWindows = false;
#endif

// ---- environment and well-known directories ----
std::string Getenv(const std::string& name);  // empty when unset
bool IsEnvSet(const std::string& name);
void Setenv(const std::string& name, const std::string& value);
void Unsetenv(const std::string& name);

std::string TempDir();        // the system's temporary directory
std::string HomeDir();        // the user's home directory, or empty
std::string ExecutablePath(); // full path of the running program, or empty

// XDG base directories; none on Windows, where the Windows variables rule.
std::optional<std::string> XdgConfigHome();  // $XDG_CONFIG_HOME or ~/.config
std::optional<std::string> XdgDataHome();    // $XDG_DATA_HOME or ~/.local/share

// Administrator rights: on Windows, whether the probe file can be created in
// the system directory; on Linux, whether the effective user is root.
bool CheckAdmin();

// ---- files ----
common::Result<std::string> ReadFile(const std::string& path);
// Writes the whole file in place (created or truncated) with the given
// permission bits (ignored on Windows).
common::Error WriteFile(const std::string& path, std::string_view data, int mode);
// Writes to a temporary file beside path and renames it over path, so readers
// see the old or the new content, never a mix.
common::Error WriteFileAtomic(const std::string& path, std::string_view data, int mode);
// Creates the directory and its missing parents with the given mode.
common::Error MakeDirs(const std::string& path, int mode);

// ---- processes ----
struct ProcessResult {
  bool started = false;    // false: the program could not be started
  int exitCode = -1;       // valid when started
  std::string output;      // standard output and error together, as written
  // The run's error in the usual wording: empty on exit status 0,
  // "exit status N" for another status, or the start failure's text.
  std::string error;
};
// Runs program with args (a list, never through a shell), its window hidden,
// and waits for it.
ProcessResult RunHidden(const std::string& program, const std::vector<std::string>& args);
// Starts a program detached (on Windows with CREATE_NO_WINDOW |
// DETACHED_PROCESS and a hidden window) and does not wait; false when it
// could not be started.
bool StartDetached(const std::string& path, const std::vector<std::string>& args);
// Ends the process at once with the status; no destructors run.
[[noreturn]] void ExitProcess(int status);

// ---- UDP ----
// One request/response exchange on a connected UDP socket. The datagram is
// built after the socket is open. The deadline covers send and receive.
struct UdpOutcome {
  enum Stage { ResolveFailed, SocketFailed, SendFailed, ReceiveFailed, Received } stage = ResolveFailed;
  std::string reply;  // valid when stage == Received
};
UdpOutcome UdpExchange(const std::string& host, int port, const std::function<std::string()>& build,
                       int deadlineMs, size_t maxReply = 256);

#ifdef _WIN32
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
#endif

}  // namespace platform
