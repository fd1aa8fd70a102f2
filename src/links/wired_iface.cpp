// Interface discovery for the link-layer methods.
#include "links/wired_iface.h"

#include <algorithm>
#include <mutex>

#include "common/strings.h"

namespace links {

namespace {

std::mutex gDirMu;
// ROZ_NET_CLASS_DIR, a test switch: tests that run the whole program give
// it a directory of made-up interfaces, since a test's network namespace
// holds no wired one.
std::string gNetClassDir = [] {
  std::string dir = platform::Getenv("ROZ_NET_CLASS_DIR");
  return dir.empty() ? std::string(kSysClassNet) : dir;
}();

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
  // Windows has no such directory: there the system's adapter list is asked.
  // A directory that does exist (a test's fake one) is read on every system.
  auto adapters = platform::kIsWindows && !platform::PathExists(sysClassNet) ? platform::ListNetAdapters()
                                                                             : platform::ReadNetClassDir(sysClassNet);
  if (!adapters) return common::Result<netIface>::Err(adapters.error());
  return pickAdapter(std::move(*adapters));
}

common::Result<netIface> findPhysicalIface() { return findPhysicalIface(NetClassDir()); }

}  // namespace links
