// Interface discovery for the link-layer methods.
#include "auth/pppoe.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/strings.h"

namespace auth {

namespace {

std::mutex gDirMu;
std::string gNetClassDir = kSysClassNet;

std::string lowerFirst(std::string msg) {
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

// Kinds that the driver's description names on Windows ("Hyper-V Virtual
// Ethernet Adapter", "TAP-Windows Adapter V9", "Microsoft Loopback
// Adapter"), matched without regard to case. "br" alone would also hit
// "Broadcom", a real wired adapter, so bridges are recognised by the word.
bool skipDescription(const std::string& description) {
  std::string d = common::ToLowerASCII(description);
  for (const char* w : {"virtual", "docker", "bridge", "tun", "tap", "loopback"}) {
    if (common::Contains(d, w)) return true;
  }
  return false;
}

// Paths are UTF-8 text here; std::filesystem is told so explicitly, or
// Windows would read them in the ANSI code page.
std::filesystem::path toPath(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

std::string fromPath(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

void SetNetClassDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gDirMu);
  gNetClassDir = dir;
}

std::string NetClassDir() {
  std::lock_guard<std::mutex> lock(gDirMu);
  return gNetClassDir;
}

bool skipIfaceName(const std::string& name) {
  if (name == "lo") return true;
  for (const char* w : {"vir", "docker", "br", "tun", "tap"}) {
    if (common::Contains(name, w)) return true;
  }
  return false;
}

common::Result<netIface> pickAdapter(std::vector<platform::NetAdapter> adapters) {
  std::sort(adapters.begin(), adapters.end(),
            [](const platform::NetAdapter& a, const platform::NetAdapter& b) { return a.name < b.name; });
  for (const auto& a : adapters) {
    if (!a.ethernet || skipIfaceName(a.name) || skipDescription(a.description)) continue;
    if (a.up) return common::Result<netIface>::Ok(netIface{a.name, a.mac});
  }
  return common::Result<netIface>::Err("无可用接口");
}

common::Result<netIface> findPhysicalIface(const std::string& sysClassNet) {
  using R = common::Result<netIface>;
  namespace fs = std::filesystem;
  std::error_code ec;
#ifdef _WIN32
  if (!fs::exists(toPath(sysClassNet), ec)) {
    auto adapters = platform::ListNetAdapters();
    if (!adapters) return R::Err(adapters.error());
    return pickAdapter(std::move(*adapters));
  }
#endif
  fs::directory_iterator it(toPath(sysClassNet), ec);
  if (ec) return R::Err("open " + sysClassNet + ": " + lowerFirst(ec.message()));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return R::Err("readdirent " + sysClassNet + ": " + lowerFirst(ec.message()));
    names.push_back(fromPath(it->path().filename()));
  }
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    if (skipIfaceName(name)) continue;
    std::string base = platform::JoinPath({sysClassNet, name});
    // An unreadable carrier (an interface that is down) counts as no link.
    auto carrier = platform::ReadFile(platform::JoinPath({base, "carrier"}));
    if (!carrier || carrier->empty() || (*carrier)[0] != '1') continue;
    auto address = platform::ReadFile(platform::JoinPath({base, "address"}));
    return R::Ok(netIface{name, address ? common::TrimSpace(*address) : std::string()});
  }
  return R::Err("无可用接口");
}

common::Result<netIface> findPhysicalIface() { return findPhysicalIface(NetClassDir()); }

}  // namespace auth
