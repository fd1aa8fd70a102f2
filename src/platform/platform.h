// The only place that knows the operating system. Everything here has a
// Linux implementation (*_linux.cpp) and a Windows one (*_windows.cpp);
// text crosses the border as UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "common/signal.h"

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

std::string TempDir();         // the system's temporary directory
std::string HomeDir();         // the user's home directory, or empty
std::string ExecutablePath();  // full path of the running program, or empty

// XDG base directories; none on Windows, where the Windows variables rule.
std::optional<std::string> XdgConfigHome();  // $XDG_CONFIG_HOME or ~/.config
std::optional<std::string> XdgDataHome();    // $XDG_DATA_HOME or ~/.local/share

// Per-user directories of this program's files. Where the Windows variables
// are set (on Windows, and in tests on Linux) they rule; on Linux without them
// the XDG base directories are used.
// Roaming data (icons, logo): APPDATA, else USERPROFILE\AppData\Roaming, else
// the XDG data directory.
std::string RoamingAppDataDir();
// Local data (the settings file): LOCALAPPDATA, else APPDATA, else
// USERPROFILE\AppData\Local, else the XDG configuration directory.
std::string LocalAppDataDir();
// The Windows font directory (WINDIR, else C:\Windows on Windows, joined
// with "Fonts"); outside Windows only a set WINDIR counts, else empty.
std::string WindowsFontDir();
// The two rasphone phonebooks as Windows paths, the user's first: under
// APPDATA (else USERPROFILE\AppData\Roaming) and ALLUSERSPROFILE (else
// C:\ProgramData).
std::vector<std::string> RasPhonebookPaths();
// Where a desktop launcher is installed for the user (Linux:
// ~/.local/share/applications).
std::string LauncherDir();

// ---- starting with the user's session ----
// The argument the entry below starts the program with: the window goes
// straight to the tray.
inline constexpr const char* kStartMinimizedArg = "--minimized";
// The entry that starts the program with kStartMinimizedArg when the user
// logs on. Windows: the value "rozivoveru" under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, "<exePath>" --minimized.
// Linux: the desktop entry rozivoveru.desktop in the autostart directory
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), written whole by
// WriteFileAtomic. on=false removes it; an entry that is not there counts as
// removed.
common::MaybeError SetStartWithSystem(bool on, const std::string& exePath);
// Whether such an entry is there and what it starts.
enum class StartEntry {
  kNone,     // no entry
  kCurrent,  // it starts exePath as SetStartWithSystem would write it
  kOther,    // it starts something else (the program moved, say)
};
StartEntry StartWithSystemEntry(const std::string& exePath);
// One argument of a desktop entry's Exec key, quoted and escaped so that a
// launcher hands it over unchanged (plain text work, on every platform).
std::string DesktopExecArg(const std::string& arg);

// Administrator rights: on Windows, whether the probe file can be created in
// the system directory; on Linux, whether the effective user is root.
bool CheckAdmin();

// ---- console and time ----
// Standard output and error write "\n" as it is (Windows would make it
// "\r\n" in text mode); nothing to do elsewhere.
void SetBinaryStdStreams();
// The local time of a moment, broken down.
std::tm LocalTime(std::time_t t);
// Windows: a program built for the window (no console of its own) started
// from cmd or PowerShell writes its console answers to that console and
// reads from it: each standard stream the parent did not hand over (no pipe,
// no file) is joined to the parent's console, which is switched to UTF-8
// output. Call it before SetBinaryStdStreams. Nothing to do elsewhere.
void AttachParentConsole();
// From the call on, the first request to stop the console mode (Linux:
// SIGINT or SIGTERM; Windows: Ctrl+C, Ctrl+Break, closing the console,
// logoff or shutdown) runs onStop once, on a thread of its own. A second
// Ctrl+C (SIGINT) ends the process at once with status 130. On Windows a
// closing console or a shutdown holds the process only as long as Windows
// waits (about 5 s), so onStop must lead to the end before that.
void WatchStopRequests(std::function<void()> onStop);
// One line of standard input without its line end ("\r\n" or "\n"). When
// standard input is a terminal (a console on Windows) the prompt goes to
// standard error and the typed text is not echoed, so a password read this
// way never shows on the screen.
std::string ReadSecretLine(const std::string& prompt);

// ---- files ----
common::Result<std::string> ReadFile(const std::string& path);
// Writes the whole file in place (created or truncated) with the given
// permission bits (ignored on Windows).
common::MaybeError WriteFile(const std::string& path, std::string_view data, int mode);
// Writes to a temporary file beside path and renames it over path, so readers
// see the old or the new content, never a mix.
common::MaybeError WriteFileAtomic(const std::string& path, std::string_view data, int mode);
// Creates the directory and its missing parents with the given mode.
common::MaybeError MakeDirs(const std::string& path, int mode);
// Whether something exists at path (file, directory, anything).
bool PathExists(const std::string& path);
// Size of what is at path (following links); none when nothing is there or
// it cannot be asked.
std::optional<uint64_t> FileSize(const std::string& path);
// Removes the file; a missing file counts as success.
common::MaybeError RemoveFile(const std::string& path);
// fopen with a UTF-8 path; null on failure with *err set to
// "open <path>: <reason>".
std::FILE* OpenFile(const std::string& path, const char* mode, std::string* err);
// Creates a new directory only the user may enter; an existing one is an
// error, so a name prepared by someone else is never used.
common::MaybeError MakeFreshDir(const std::string& path);
// Renames, replacing an existing destination file.
common::MaybeError Rename(const std::string& from, const std::string& to);
// Removes the file, or the directory with everything in it; errors ignored.
void RemoveAll(const std::string& path);
// Removes a file or an empty directory; errors ignored.
void RemoveEntry(const std::string& path);
// Gives a copied program the execute bits (rwxr-xr-x); nothing on Windows.
common::MaybeError MakeExecutable(const std::string& path);
// An exclusive lock on a file, held while the object lives and dropped by
// the system when the process ends, however it ends.
class FileLock {
 public:
  virtual ~FileLock() = default;
};
// Takes the lock on the file at path (opened for reading only; created
// owner-only when missing) without waiting: the lock; null when another process holds it; an error
// when the file cannot be opened. Linux: flock; Windows: LockFileEx.
common::Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path);

// The C library's reason for an error number, in lower case as it reads in
// the middle of a sentence ("no such file or directory").
std::string ErrorText(int err);
std::string ErrorText(const std::error_code& ec);

// ---- paths ----
inline constexpr char kPathSeparator = kIsWindows ? '\\' : '/';
// Joins the parts with the platform's separator and cleans the result: no
// doubled separators, no "." parts, ".." resolved where it can be (on
// Windows "/" counts as a separator too). Empty parts are skipped; nothing
// left gives the empty text.
std::string JoinPath(std::initializer_list<std::string_view> parts);
std::string CleanPath(std::string_view path);

// ---- processes ----
struct ProcessResult {
  bool started = false;  // false: the program could not be started
  // The cancel signal ended the run: the program (with everything it started)
  // was stopped, or it was never started because the signal had fired.
  bool cancelled = false;
  // The run's deadline passed and the program (with everything it started)
  // was stopped.
  bool timedOut = false;
  int exitCode = -1;  // valid when started and not cancelled
  // Standard output and error together. On Windows the text is UTF-8,
  // converted from the code page the tool wrote in (ToolOutputCodePage); on
  // Linux the bytes are kept as written (tools there print UTF-8).
  std::string output;
  // The run's error in the usual wording: empty on exit status 0,
  // "exit status N" for another status, kProcessCancelled for a cancelled
  // run, kProcessTimedOut for one past its deadline, or the start failure's
  // text.
  std::string error;
};
inline constexpr const char* kProcessCancelled = "cancelled";
inline constexpr const char* kProcessTimedOut = "timed out";
// Runs program with args (a list, never through a shell), its window hidden,
// and waits for it.
ProcessResult RunHidden(const std::string& program, const std::vector<std::string>& args);
// The same, but another thread may end the run by firing cancel. When it
// fires while the program runs, the program and every process it started are
// stopped (Linux: its own process group gets SIGTERM, then SIGKILL after a
// short grace; Windows: its job object is terminated), the output so far is
// kept and the result says cancelled. A signal that has fired already starts
// nothing. A null signal never fires: the run is the plain one above.
ProcessResult RunHidden(const std::string& program, const std::vector<std::string>& args, const common::Signal& cancel);
// The same with a deadline as well: a program still running timeout after
// its start is stopped as on a cancel, and the result says timedOut. A tool
// that hangs (a dialer waiting on a driver, say) then costs a known time
// instead of holding up everything queued behind it.
ProcessResult RunHidden(const std::string& program, const std::vector<std::string>& args, const common::Signal& cancel,
                        std::chrono::milliseconds timeout);
// Starts a program detached (on Windows with CREATE_NO_WINDOW |
// DETACHED_PROCESS and a hidden window) and does not wait; false when it
// could not be started.
bool StartDetached(const std::string& path, const std::vector<std::string>& args);
// Tells a person at the desktop something when there is no window to say it
// in (a second start that cannot show the first one's window): a desktop
// notification on Linux, a message box on Windows. False when it could not
// be shown.
bool ShowNotice(const std::string& title, const std::string& body);
// This process's id, as the system numbers processes.
int64_t CurrentProcessId();
// Waits at most timeout for the process with the id to end: true once it has
// (or no such process exists), false while it still runs. The process need
// not be a child of this one. Linux: one that has ended but was not yet
// collected by its parent counts as ended.
bool WaitProcessEnd(int64_t pid, std::chrono::milliseconds timeout);
// Ends the process at once with the status; no destructors run.
[[noreturn]] void ExitProcess(int status);
// Keeps what the process holds in memory (a password, a session) out of
// crash dumps. Linux: no core file (RLIMIT_CORE 0) and not dumpable
// (PR_SET_DUMPABLE 0, which also keeps other processes of the user from
// attaching to it or reading its memory). Windows: no crash dialog
// (SEM_NOGPFAULTERRORBOX) and Windows Error Reporting told to leave the heap
// out of any report it makes (WER_FAULT_REPORTING_FLAG_NOHEAP).
void DisableCoreDumps();
// Where a program name without a directory would be started from: the PATH
// search (on Windows with the PATHEXT endings). Names holding a separator are
// returned unchanged. The error reads `exec: "name": executable file not
// found in $PATH` (`%PATH%` on Windows).
common::Result<std::string> LookPath(const std::string& program);
// Last element of a path: what follows the last separator ("/", and on
// Windows also "\\"); the whole text when there is none.
std::string BaseName(std::string_view path);
// Everything before the last separator: empty when there is none, the
// separator itself for a path right under the root.
std::string DirName(std::string_view path);

// The command line that hands each argument to a Windows program as exactly
// one argument (the quoting that CommandLineToArgvW and the C runtime undo).
// Plain text work, available on every platform so it can be checked anywhere.
std::string WindowsCommandLine(const std::vector<std::string>& args);

// ---- private files ----
// A new directory under TempDir() that only the current user can enter
// (0700; on Windows an ACL for the user alone). The caller removes it.
common::Result<std::string> MakePrivateTempDir(const std::string& prefix);
// Removes a directory made by MakePrivateTempDir together with the files in it
// (one level, no recursion into subdirectories).
void RemovePrivateTempDir(const std::string& dir);

// A diagnostic log of this process: the directory is created (with its
// parents, 0700) and must be a real directory owned by the current user, so a
// directory or link planted in a shared temporary directory cannot redirect
// the writes. The file is created or emptied without following a link.
class LogFile {
 public:
  virtual ~LogFile() = default;
  // Writes the bytes with one write call and flushes them to disk.
  virtual void WriteSync(std::string_view data) = 0;
};
// Null when the log cannot be opened; the caller then logs to the console only.
std::unique_ptr<LogFile> OpenLogFile(const std::string& dir, const std::string& name, int mode);

// ---- network adapters ----
// A network adapter as the system lists it (Windows: GetAdaptersAddresses;
// Linux: /sys/class/net, where every interface counts as Ethernet and its
// description is empty).
struct NetAdapter {
  std::string name;         // the name users and netsh know ("以太网", "Ethernet")
  std::string description;  // the driver's text ("Intel(R) Ethernet Connection")
  std::string mac;          // "aa:bb:cc:dd:ee:ff", empty when it has none
  bool ethernet = false;    // a wired Ethernet adapter (IF_TYPE_ETHERNET_CSMACD)
  bool up = false;          // link up (IfOperStatusUp)
};
common::Result<std::vector<NetAdapter>> ListNetAdapters();
// A directory laid out like Linux's /sys/class/net (a folder per interface
// holding "carrier" and "address"), read as ListNetAdapters reads the real one
// on Linux. Errors: "open <dir>: <reason>", "readdirent <dir>: <reason>".
common::Result<std::vector<NetAdapter>> ReadNetClassDir(const std::string& dir);
inline constexpr const char* kSysClassNet = "/sys/class/net";

// ---- UDP ----
// One request/response exchange on a connected UDP socket. The datagram is
// built after the socket is open. The deadline covers send and receive.
struct UdpOutcome {
  enum Stage { ResolveFailed, SocketFailed, SendFailed, ReceiveFailed, Received } stage = ResolveFailed;
  std::string reply;  // valid when stage == Received
};
UdpOutcome UdpExchange(const std::string& host, int port, const std::function<std::string()>& build, int deadlineMs,
                       size_t maxReply = 256);
// The numeric address UdpExchange would send to for host (IPv4 preferred),
// so a caller can look a name up once, where a slow resolver blocks nobody,
// and hand the literal to every later exchange. Empty when the name does
// not resolve.
std::optional<std::string> ResolveUdpHost(const std::string& host);

// ---- shared libraries ----
// A shared library loaded at run time (libcurl.so.4, libdbus, GLFW), where
// linking it would make every start pay for loading it and all it depends
// on, or map it into runs that never use it; the system's usual search
// applies, as for a linked library.
common::Result<void*> OpenSharedLibrary(const std::string& name);
// An exported function or variable of it, or null.
void* SharedLibrarySymbol(void* library, const char* name);
// One entry of a table of a library's functions: name looked up into out
// (null when absent); the first name absent is kept in missing, so that the
// table can be refused whole with the reason (a library older than the one
// built against).
template <typename Fn>
void FindSharedLibraryFunction(void* library, const char* name, Fn& out, std::string& missing) {
  out = reinterpret_cast<Fn>(SharedLibrarySymbol(library, name));
  if (!out && missing.empty()) missing = name;
}
// Lets go of a library opened above; it (and what it brought) is unmapped
// once nothing else holds it. Nothing of it may be used afterwards.
void CloseSharedLibrary(void* library);
// Gives back one reference to a library that someone else's code opened and
// will never close (it meant to at exit, and this program ends with _exit),
// so that it can be unmapped once its other users let go. Does nothing when
// it is not loaded. Linux only; elsewhere nothing.
void DropSharedLibraryReference(const std::string& name);

// ---- memory ----
// Memory the process holds but no longer uses goes back to the system, so
// the resident size says what the program needs. Both are hints: nothing
// changes for the program but its resident size.
//
// The pages of read-only data built into the program (an embedded font,
// read only while glyphs are made): the system reads them again from the
// program's file when they are next touched. Only for data that is part of
// the program's image; memory the program allocated must not come here.
void ReleaseBuiltInPages(std::string_view data);
// The free memory the allocator keeps for later allocations.
void ReleaseFreeHeap();

// What is mapped into the process now: the files (shared libraries, mostly)
// by path, and which pages of each read-only file mapping are in memory.
// Empty where the system does not say.
struct MappedFiles {
  struct Pages {
    uintptr_t begin = 0, end = 0;
    std::vector<uint8_t> inMemory;  // one per page: 1 when it was in memory
  };
  std::set<std::string> paths;
  std::vector<Pages> readOnly;  // by begin
};
MappedFiles NoteMappedFiles();
// Hands back what came into memory since `before` was noted:
//   - every page of a file mapped since (what a component loaded and left
//     behind when it went, a library that may not be unloaded);
//   - of the read-only mappings there already, the pages read in since that
//     are still the file's own (the code and constant data that only the
//     component used: the program's window code, the parts of the C and
//     maths libraries that drawing calls). Pages in memory before stay.
// Only a hint: a page used again is read back, and none of the contents is
// lost. Nothing where the system has no such hint.
void ReleasePagesMappedSince(const MappedFiles& before);

#ifdef _WIN32
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The code page console tools started by RunHidden (rasdial, netsh) write
// their text in: the system's OEM code page (936 on Chinese Windows, 65001
// where the system runs in UTF-8). RunHidden gives each tool a console of
// its own, which starts in that code page, so this process's console (if it
// has one) and its code page say nothing about the tool's output.
unsigned ToolOutputCodePage();
// Text a console tool wrote in codePage, as UTF-8. ASCII and text in code
// page 65001 come back unchanged; so do the bytes when the system does not
// know the code page.
std::string ConsoleTextToUtf8(std::string_view bytes, unsigned codePage);
// Gives the console AttachParentConsole joined its output code page back;
// nothing when it joined none. Returning from main and ExitProcess call it.
void RestoreConsoleCodePage();
// Takes this process's tray icon off the notification area, from any
// thread; ExitProcess calls it, since ExitProcess runs no destructor.
void RemoveTrayIcons();
// "S-1-5-21-..." of the user a process runs as (a process HANDLE with
// query rights, GetCurrentProcess() for this one), or empty.
std::wstring ProcessUserSid(void* process);
#endif

}  // namespace platform
