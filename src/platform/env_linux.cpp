// Environment, well-known directories and the administrator test on Linux.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.h"

namespace platform {

std::string Getenv(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

bool IsEnvSet(const std::string& name) { return ::getenv(name.c_str()) != nullptr; }

void Setenv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void Unsetenv(const std::string& name) { ::unsetenv(name.c_str()); }

std::string TempDir() {
  std::string dir = Getenv("TMPDIR");
  if (dir.empty()) return "/tmp";
  return dir;
}

std::string HomeDir() {
  std::string home = Getenv("HOME");
  if (!home.empty()) return home;
  // No HOME (started by a service manager, say): ask the user database.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
    return res->pw_dir;
  }
  return std::string();
}

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

namespace {
// The XDG rule: the variable when it holds an absolute path, else the
// default under the home directory.
std::optional<std::string> xdgDir(const char* var, const char* underHome) {
  std::string v = Getenv(var);
  if (!v.empty() && v[0] == '/') return v;
  std::string home = HomeDir();
  if (home.empty()) return std::nullopt;
  return JoinPath({home, underHome});
}
}  // namespace

std::optional<std::string> XdgConfigHome() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> XdgDataHome() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

// There is no Windows system directory to probe; root is what PPPoE and
// 802.1X need here.
bool CheckAdmin() { return ::geteuid() == 0; }

}  // namespace platform

namespace platform {

void SetBinaryStdStreams() {}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace platform
