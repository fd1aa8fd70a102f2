// Starting other programs on Windows: hidden, never through cmd.exe, each
// argument quoted so it arrives as one argument (WindowsCommandLine).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cwchar>

#include "common/strings.h"
#include "platform/platform.h"
#include "platform/process_common.h"

namespace platform {

namespace {

// The system's message for an error code without its closing ".\r\n".
std::string reason(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L'.' || msg.back() == L' ')) {
    msg.pop_back();
  }
  if (msg.empty()) return "error " + std::to_string(err);
  return Narrow(msg);
}

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isFile(const std::string& path) {
  DWORD attr = ::GetFileAttributesW(Widen(path).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(start, end - start);
    // PATH entries may be written in quotes.
    if (part.size() >= 2 && part.front() == '"' && part.back() == '"') part = part.substr(1, part.size() - 2);
    if (!part.empty()) out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool hasExtension(const std::string& name) {
  size_t dot = name.find_last_of('.');
  size_t sep = name.find_last_of("\\/");
  return dot != std::string::npos && (sep == std::string::npos || dot > sep);
}

// The file itself when it already has an ending, else the name with each of
// the PATHEXT endings in turn.
std::optional<std::string> findExecutable(const std::string& base, const std::vector<std::string>& exts) {
  if (hasExtension(base) && isFile(base)) return base;
  for (const auto& e : exts) {
    if (isFile(base + e)) return base + e;
  }
  return std::nullopt;
}

std::vector<std::string> pathExts() {
  std::vector<std::string> exts;
  for (auto& e : splitList(Getenv("PATHEXT"))) {
    if (e[0] != '.') e = "." + e;
    exts.push_back(common::ToLowerASCII(e));
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

void closeIf(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

constexpr DWORD kCancelPollMs = process::kCancelPollMs;
// A stopped program is waited for at most this long (termination is
// asynchronous).
constexpr DWORD kStopWaitMs = 5000;

// Takes what is already in the pipe without waiting for more: after a stop,
// the output written up to it is kept, but a process outside the job that
// still holds the pipe must not hold up the return.
void drainReady(HANDLE rd, std::string& out) {
  char buf[8192];
  for (int rounds = 0; rounds < 64; ++rounds) {
    DWORD avail = 0, n = 0;
    if (!::PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return;
    if (!::ReadFile(rd, buf, sizeof buf, &n, nullptr) || n == 0) return;
    out.append(buf, n);
  }
}

}  // namespace

unsigned ToolOutputCodePage() { return ::GetOEMCP(); }

std::string ConsoleTextToUtf8(std::string_view bytes, unsigned codePage) {
  // ASCII reads the same in every code page a console can use, and text in
  // UTF-8 is already what the rest of the program reads.
  bool ascii = true;
  for (unsigned char c : bytes) ascii = ascii && c < 0x80;
  if (ascii || codePage == CP_UTF8 || bytes.size() > static_cast<size_t>(INT_MAX)) return std::string(bytes);
  const int len = static_cast<int>(bytes.size());
  int n = ::MultiByteToWideChar(codePage, 0, bytes.data(), len, nullptr, 0);
  if (n <= 0) return std::string(bytes);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  n = ::MultiByteToWideChar(codePage, 0, bytes.data(), len, wide.data(), n);
  if (n <= 0) return std::string(bytes);
  wide.resize(static_cast<size_t>(n));
  return Narrow(wide);
}

common::Result<std::string> LookPath(const std::string& program) {
  using R = common::Result<std::string>;
  auto exts = pathExts();
  bool hasDir = false;
  for (char c : program) hasDir = hasDir || isSep(c) || c == ':';
  if (hasDir) {
    if (auto f = findExecutable(program, exts)) return R::Ok(*f);
    return R::Err("exec: \"" + program + "\": file does not exist");
  }
  std::string notFound = "exec: \"" + program + "\": executable file not found in %PATH%";
  if (program.empty()) return R::Err(notFound);
  // The current directory is not searched: a file dropped there must not
  // stand in for a system tool.
  for (const auto& dir : splitList(Getenv("PATH"))) {
    std::string base = dir;
    if (!isSep(base.back())) base.push_back('\\');
    base += program;
    if (auto f = findExecutable(base, exts)) return R::Ok(*f);
  }
  return R::Err(notFound);
}

ProcessResult RunHidden(const std::string& program, const std::vector<std::string>& args) {
  return RunHidden(program, args, nullptr);
}

namespace {

// The run itself; the output is the bytes as the program wrote them.
ProcessResult runRaw(const std::string& program, const std::vector<std::string>& args, const common::Signal& cancel,
                     std::chrono::milliseconds timeout) {
  ProcessResult r;
  std::string path;
  if (!process::ReadyToRun(program, args, cancel, reason(ERROR_INVALID_PARAMETER), path, r)) return r;
  const process::StopWhen stop{cancel, process::DeadlineIn(timeout)};
  // Only a run that may be stopped waits in slices; the plain one blocks.
  const bool cancellable = stop.active();
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring cmdline = Widen(WindowsCommandLine(all));
  std::wstring app = Widen(path);

  // One pipe for standard output and standard error together; only its
  // write end and the NUL input are inherited, and only by this child (the
  // handle list), so programs started by other tasks at the same time never
  // hold the pipe open.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!::CreatePipe(&rd, &wr, &sa, 0)) {
    r.error = "pipe: " + reason(::GetLastError());
    return r;
  }
  ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);

  HANDLE inherit[2] = {wr, nul};
  DWORD inheritCount = nul == INVALID_HANDLE_VALUE ? 1 : 2;
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto attrList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList = attrSize > 0 && ::InitializeProcThreadAttributeList(attrList, 1, 0, &attrSize) &&
                  ::UpdateProcThreadAttribute(attrList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                              inheritCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si;
  ZeroMemory(&si, sizeof si);
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
  si.StartupInfo.hStdOutput = wr;
  si.StartupInfo.hStdError = wr;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (haveList) {
    si.lpAttributeList = attrList;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // A cancellable run puts the program in a job object of its own before it
  // runs a single instruction (it starts suspended), so a stop also reaches
  // every process it starts. Without a job only the program itself can be
  // stopped. The job does not kill on close: a run that ends normally leaves
  // things as the plain run does.
  HANDLE job = cancellable ? ::CreateJobObjectW(nullptr, nullptr) : nullptr;
  if (job) flags |= CREATE_SUSPENDED;

  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  BOOL ok = ::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                             &si.StartupInfo, &pi);
  DWORD startErr = ok ? 0 : ::GetLastError();
  if (haveList) ::DeleteProcThreadAttributeList(attrList);
  closeIf(wr);
  closeIf(nul);
  if (!ok) {
    closeIf(rd);
    closeIf(job);
    r.error = "fork/exec " + path + ": " + reason(startErr);
    return r;
  }
  r.started = true;
  if (job) {
    if (!::AssignProcessToJobObject(job, pi.hProcess)) closeIf(job);
    ::ResumeThread(pi.hThread);
  }
  ::CloseHandle(pi.hThread);

  const auto stopped = [&](const char* why) {
    if (!job || !::TerminateJobObject(job, 1)) ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, kStopWaitMs);
    drainReady(rd, r.output);
    closeIf(rd);
    closeIf(job);
    ::CloseHandle(pi.hProcess);
    process::MarkStopped(r, why);
    return r;
  };

  char buf[8192];
  for (;;) {
    if (cancellable) {
      if (const char* why = stop.reason()) return stopped(why);
      // A read on an anonymous pipe cannot be given up halfway; read only
      // what is there, and look at the signal between pauses.
      DWORD avail = 0;
      if (!::PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr)) break;  // broken pipe: all writers gone
      if (avail == 0) {
        ::Sleep(kCancelPollMs);
        continue;
      }
    }
    DWORD n = 0;
    if (!::ReadFile(rd, buf, sizeof buf, &n, nullptr) || n == 0) break;  // broken pipe: all writers gone
    r.output.append(buf, n);
  }

  // The output may end before the program does (it can close its streams);
  // a cancellable run keeps looking at the signal until then.
  if (cancellable) {
    while (::WaitForSingleObject(pi.hProcess, kCancelPollMs) == WAIT_TIMEOUT) {
      if (const char* why = stop.reason()) return stopped(why);
    }
  }
  closeIf(rd);
  closeIf(job);
  ::WaitForSingleObject(pi.hProcess, INFINITE);

  DWORD code = 0;
  if (!::GetExitCodeProcess(pi.hProcess, &code)) {
    r.error = "wait: " + reason(::GetLastError());
    ::CloseHandle(pi.hProcess);
    return r;
  }
  ::CloseHandle(pi.hProcess);
  r.exitCode = static_cast<int>(code);
  if (code != 0) r.error = "exit status " + std::to_string(code);
  return r;
}

}  // namespace

ProcessResult RunHidden(const std::string& program, const std::vector<std::string>& args,
                        const common::Signal& cancel) {
  return RunHidden(program, args, cancel, std::chrono::milliseconds(0));
}

ProcessResult RunHidden(const std::string& program, const std::vector<std::string>& args, const common::Signal& cancel,
                        std::chrono::milliseconds timeout) {
  ProcessResult r = runRaw(program, args, cancel, timeout);
  // Converted once, after the last byte: a character of a double-byte code
  // page may be split between two reads.
  r.output = ConsoleTextToUtf8(r.output, ToolOutputCodePage());
  return r;
}

bool StartDetached(const std::string& path, const std::vector<std::string>& args) {
  auto found = LookPath(path);
  if (!found || process::HasNul(path, args)) return false;
  std::vector<std::string> all{path};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring cmdline = Widen(WindowsCommandLine(all));
  std::wstring app = Widen(*found);

  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi;
  ZeroMemory(&pi, sizeof pi);
  // CREATE_NO_WINDOW | DETACHED_PROCESS: no console of its own and none
  // shared with this process.
  const DWORD flags = 0x08000008 | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

void DisableCoreDumps() {
  // The error mode is inherited by the tools started from here, which is
  // as wanted: none of them should stop on a dialog either.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // WerSetFlags lives in kernel32; looked up by name, as the MinGW headers
  // for it are incomplete. WER_FAULT_REPORTING_FLAG_NOHEAP is 1.
  using WerSetFlagsFn = HRESULT(WINAPI*)(DWORD);
  constexpr DWORD kNoHeap = 1;
  if (HMODULE k32 = ::GetModuleHandleW(L"kernel32.dll")) {
    void* fn = reinterpret_cast<void*>(::GetProcAddress(k32, "WerSetFlags"));
    if (fn) reinterpret_cast<WerSetFlagsFn>(fn)(kNoHeap);
  }
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // What Windows would keep after the process: an icon in the notification
  // area (until the pointer passes over it) and the parent console's code
  // page.
  RemoveTrayIcons();
  RestoreConsoleCodePage();
  ::ExitProcess(static_cast<UINT>(status));
}

int64_t CurrentProcessId() { return ::GetCurrentProcessId(); }

bool WaitProcessEnd(int64_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // No such process (any more): it has ended. Denied: it runs, as someone
  // we may not wait on, which the caller hears as "still running".
  if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  const auto ms = std::min<int64_t>(std::max<int64_t>(timeout.count(), 0), INFINITE - 1);
  const DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(ms));
  ::CloseHandle(h);
  return r == WAIT_OBJECT_0;
}

}  // namespace platform
