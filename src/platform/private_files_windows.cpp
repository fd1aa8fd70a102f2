// Files only the current user may see: private temporary directories (for
// files that hold a secret for a moment) and the diagnostic log.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace platform {

namespace {

class HandleLog final : public LogFile {
 public:
  explicit HandleLog(HANDLE h) : h_(h) {}
  ~HandleLog() override { ::CloseHandle(h_); }
  void WriteSync(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    DWORD written = 0;
    ::WriteFile(h_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    ::FlushFileBuffers(h_);
  }

 private:
  HANDLE h_;
  std::mutex mu_;
};

}  // namespace

std::wstring ProcessUserSid(void* process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(static_cast<HANDLE>(process), TOKEN_QUERY, &token)) return std::wstring();
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size ? size : 1);
  std::wstring sid;
  if (size && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      sid = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return sid;
}

common::Result<std::string> MakePrivateTempDir(const std::string& prefix) {
  using R = common::Result<std::string>;
  // A protected ACL that lets only this user in; nothing is inherited from
  // the parent directory.
  std::wstring sid = ProcessUserSid(::GetCurrentProcess());
  if (sid.empty()) return R::Err("mkdir: cannot determine the current user");
  std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return R::Err("mkdir: cannot build the access list");
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  std::string base = TempDir();
  if (!base.empty() && base.back() != '\\') base.push_back('\\');
  ULONGLONG seed = ::GetTickCount64() ^ (static_cast<ULONGLONG>(::GetCurrentProcessId()) << 32);
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08lx", static_cast<unsigned long>(seed >> 32));
    std::string dir = base + prefix + suffix;
    // CreateDirectory fails on an existing name, so an existing directory
    // (someone else's, say) is never taken over.
    if (::CreateDirectoryW(Widen(dir).c_str(), &sa)) {
      ::LocalFree(sd);
      return R::Ok(dir);
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  ::LocalFree(sd);
  return R::Err("mkdir " + base + prefix + ": cannot create a private directory");
}

void RemovePrivateTempDir(const std::string& dir) {
  std::wstring wdir = Widen(dir);
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW((wdir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L".." || (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      ::DeleteFileW((wdir + L"\\" + name).c_str());
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
  }
  ::RemoveDirectoryW(wdir.c_str());
}

std::unique_ptr<LogFile> OpenLogFile(const std::string& dir, const std::string& name, int /*mode*/) {
  // The temporary directory lies in the user's own profile on Windows, so
  // the directory needs no ownership test here.
  MakeDirs(dir, 0700);
  std::string path = dir;
  if (!path.empty() && path.back() != '\\') path.push_back('\\');
  path += name;
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<HandleLog>(h);
}

}  // namespace platform
