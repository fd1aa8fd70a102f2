// Environment, well-known directories and the administrator test on Windows.
// Text crosses the Win32 border as UTF-16.
#include <windows.h>
#include <shlobj.h>
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace platform {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {
// nullopt when the variable does not exist; a set but empty one gives "".
std::optional<std::wstring> getenvW(const std::string& name) {
  std::wstring wname = Widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  for (;;) {
    std::wstring buf(n, L'\0');
    DWORD got = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    if (got == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (got < n) {
      buf.resize(got);
      return buf;
    }
    n = got;  // grew in between; try again with the size asked for
  }
}
}  // namespace

std::string Getenv(const std::string& name) {
  auto v = getenvW(name);
  return v ? Narrow(*v) : std::string();
}

bool IsEnvSet(const std::string& name) { return getenvW(name).has_value(); }

// Both the process environment and the C runtime's copy are updated, so that
// libraries reading either see the same value.
void Setenv(const std::string& name, const std::string& value) {
  std::wstring wname = Widen(name), wvalue = Widen(value);
  ::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
  std::wstring assign = wname + L"=" + wvalue;
  ::_wputenv(assign.c_str());
}

void Unsetenv(const std::string& name) {
  std::wstring wname = Widen(name);
  ::SetEnvironmentVariableW(wname.c_str(), nullptr);
  std::wstring assign = wname + L"=";
  ::_wputenv(assign.c_str());
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring dir(buf, n);
  // GetTempPathW ends in a backslash; the path is joined later.
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return Narrow(dir);
}

std::string HomeDir() {
  std::string home = Getenv("USERPROFILE");
  if (!home.empty()) return home;
  wchar_t buf[MAX_PATH];
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, buf))) return Narrow(buf);
  return std::string();
}

std::string ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);  // truncated: grow and ask again
  }
}

std::optional<std::string> XdgConfigHome() { return std::nullopt; }
std::optional<std::string> XdgDataHome() { return std::nullopt; }

// Whoever may create a file in the system directory has the rights that
// rasdial and the wired-LAN service need.
bool CheckAdmin() {
  HANDLE h = ::CreateFileW(L"C:\\Windows\\System32\\tamrix_test.tmp", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(h);
  ::DeleteFileW(L"C:\\Windows\\System32\\tamrix_test.tmp");
  return true;
}

}  // namespace platform

namespace platform {

void SetBinaryStdStreams() {
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

}  // namespace platform
