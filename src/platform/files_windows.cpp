// Whole-file reading and writing on Windows, with UTF-16 paths. Error texts
// name the operation and the path, then the system's message.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace platform {

namespace {

// Callers pass the error code in, since the calls made here can change what GetLastError returns.
std::string reason(DWORD err) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as
  // there are no arguments for them.
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring msg = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!msg.empty() && (msg.back() == L'\r' || msg.back() == L'\n' || msg.back() == L' ')) msg.pop_back();
  if (msg.empty()) return "Windows error " + std::to_string(err);
  return Narrow(msg);
}

std::string opError(const char* op, const std::string& path, DWORD err) {
  return std::string(op) + " " + path + ": " + reason(err);
}

bool writeAll(HANDLE h, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB is
    // offered as 1, 1 and 0.5 when each piece is written whole.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 30));
    DWORD written = 0;
    // The leading :: picks the Win32 function; without it the name would find platform::WriteFile.
    if (!::WriteFile(h, data.data() + off, chunk, &written, nullptr)) return false;
    off += written;
  }
  return true;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

std::string parentDir(const std::string& path) {
  size_t i = path.find_last_of("\\/");
  if (i == std::string::npos) return ".";
  // A root keeps its separator: "C:/a.txt" gives "C:/", because "C:" alone means the current
  // directory on that drive. "C:/x/a.txt" gives "C:/x".
  if (i == 0 || (i == 2 && path[1] == ':')) return path.substr(0, i + 1);
  return path.substr(0, i);
}

}  // namespace

common::Result<std::string> ReadFile(const std::string& path) {
  // Sharing every mode lets others write, rename or delete the file while it is read, and lets
  // this open succeed beside a handle that already writes.
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return common::Result<std::string>::Err(opError("open", path, ::GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return common::Result<std::string>::Err(opError("read", path, err));
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  ::CloseHandle(h);
  return common::Result<std::string>::Ok(std::move(out));
}

common::MaybeError WriteFile(const std::string& path, std::string_view data, int /*mode*/) {
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return opError("open", path, ::GetLastError());
  if (!writeAll(h, data)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return opError("write", path, err);
  }
  ::CloseHandle(h);
  return std::nullopt;
}

// Writes and flushes a new file in the target's directory, then moves it over path, so a failed
// write leaves the old content in place. The handle must be closed before the move, since it was
// opened without sharing. Once the temporary file exists, each failing path deletes it.
common::MaybeError WriteFileAtomic(const std::string& path, std::string_view data, int /*mode*/) {
  static std::atomic<unsigned> counter{0};
  std::string dir = parentDir(path);
  std::string base = path.substr(path.find_last_of("\\/") == std::string::npos ? 0 : path.find_last_of("\\/") + 1);
  std::string tmp;
  std::wstring wtmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // A name of our own per writer, so two saves never write into one file.
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    // The process id separates processes and the counter separates calls within one, threads
    // included. The separator is added only when dir lacks one, as the root "C:/" already ends in
    // it.
    tmp = dir + (isSep(dir.back()) ? "" : "\\") + "." + base + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(counter.fetch_add(1)) + "-" + std::to_string(::GetTickCount64());
    wtmp = Widen(tmp);
    h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name already taken is worth another attempt, with the next counter value. Any other
    // error leaves the loop at once, with GetLastError still holding it for the message below.
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return opError("open", tmp, ::GetLastError());
  // The data is flushed before the move, so that the final name does not come to stand for content
  // not yet on disk.
  if (!writeAll(h, data) || !::FlushFileBuffers(h)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    ::DeleteFileW(wtmp.c_str());
    return opError("write", tmp, err);
  }
  ::CloseHandle(h);
  std::wstring wpath = Widen(path);
  // Another writer replacing the same file at this moment can make the
  // move fail for a short while; try again briefly before giving up.
  DWORD err = ERROR_SUCCESS;
  // Up to 50 attempts with 10 ms between them, so a lasting conflict is given up after roughly
  // half a second. Errors other than the two below end the loop at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return std::nullopt;
    }
    err = ::GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) break;
    ::Sleep(10);
  }
  ::DeleteFileW(wtmp.c_str());
  return "rename " + tmp + " " + path + ": " + reason(err);
}

common::MaybeError MakeDirs(const std::string& path, int /*mode*/) {
  DWORD attr = ::GetFileAttributesW(Widen(path).c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return opError("mkdir", path, ERROR_DIRECTORY);
  }
  // For "C:/a/b" the prefix "C:" is skipped at i = 2, then "C:/a" is made at i = 4 and "C:/a/b" at
  // i = 6.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && !isSep(path[i])) continue;
    if (isSep(path[i - 1]) || path[i - 1] == ':') continue;  // "C:" and doubled separators
    std::string prefix = path.substr(0, i);
    std::wstring wprefix = Widen(prefix);
    if (!::CreateDirectoryW(wprefix.c_str(), nullptr)) {
      DWORD err = ::GetLastError();
      // The error is saved above because this call can overwrite it.
      DWORD a = ::GetFileAttributesW(wprefix.c_str());
      // An existing directory is fine, whether it was there before or another process just made
      // it. Access denied is accepted too, but only where the directory is seen to exist.
      if ((err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) && a != INVALID_FILE_ATTRIBUTES &&
          (a & FILE_ATTRIBUTE_DIRECTORY)) {
        continue;
      }
      return opError("mkdir", prefix, err);
    }
  }
  return std::nullopt;
}

bool PathExists(const std::string& path) {
  return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // The size comes in two 32-bit halves; the cast comes before the shift so that no bits are lost.
  // High 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

common::MaybeError RemoveFile(const std::string& path) {
  if (::DeleteFileW(Widen(path).c_str())) return std::nullopt;
  DWORD err = ::GetLastError();
  // A missing file or a missing parent directory both mean there is nothing left to remove.
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::nullopt;
  return opError("remove", path, err);
}

}  // namespace platform

namespace platform {

std::FILE* OpenFile(const std::string& path, const char* mode, std::string* err) {
  std::FILE* f = _wfopen(Widen(path).c_str(), Widen(mode).c_str());
  // _wfopen reports through errno, not GetLastError, so the text comes from ErrorText instead of
  // reason. err may be null and is written only on failure.
  if (!f && err) *err = "open " + path + ": " + ErrorText(errno);
  return f;
}

// An existing directory is an error here, unlike in MakeDirs.
common::MaybeError MakeFreshDir(const std::string& path) {
  if (!::CreateDirectoryW(Widen(path).c_str(), nullptr)) return opError("mkdir", path, ::GetLastError());
  return std::nullopt;
}

// Replaces an existing file at to. Without MOVEFILE_COPY_ALLOWED a file is not moved to another
// volume; that is returned as an error.
common::MaybeError Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return "rename " + from + " " + to + ": " + reason(::GetLastError());
  }
  return std::nullopt;
}

namespace {
// Owns the handle; closing it gives up the lock, and the file stays.
class HandleLock final : public FileLock {
 public:
  explicit HandleLock(HANDLE h) : h_(h) {}
  ~HandleLock() override { ::CloseHandle(h_); }

 private:
  HANDLE h_;
};
}  // namespace

common::Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path) {
  using R = common::Result<std::unique_ptr<FileLock>>;
  // Read access and every sharing mode: the file may be a program that runs,
  // and the lock must not keep others from reading, moving or removing it.
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return R::Err(opError("open", path, ::GetLastError()));
  OVERLAPPED ov{};
  // Every caller asks for the same single byte at offset 0, which the zeroed ov gives. A range may
  // lie past the end, so a file just created empty can be locked.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    // Held by someone else: null, not an error.
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return R::Ok(nullptr);
    return R::Err(opError("lock", path, err));
  }
  return R::Ok(std::make_unique<HandleLock>(h));
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  // Widened first, because a path built from a narrow string would be read in the system's code
  // page. Failures go to ec and are dropped.
  std::filesystem::remove_all(std::filesystem::path(Widen(path)), ec);
}

void RemoveEntry(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(Widen(path)), ec);
}

// Windows has no execute bit to set, so this succeeds without looking at the file.
common::MaybeError MakeExecutable(const std::string&) { return std::nullopt; }

}  // namespace platform
