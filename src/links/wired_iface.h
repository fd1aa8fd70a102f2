// Finding a wired interface for 802.1X (and for PPPoE through nmcli).
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"

namespace links {

struct netIface {
  std::string Name;
  std::string Mac;
};

inline constexpr const char* kSysClassNet = platform::kSysClassNet;

// The network-class directory discovery reads when none is named:
// "/sys/class/net" unless a test points it at a fake one.
void SetNetClassDir(const std::string& dir);
std::string NetClassDir();

// The first interface, in name order, that is not loopback, virtual, a
// bridge or a tunnel by its name and whose carrier is up, read from the
// directory. Where the directory does not exist at all (Windows), the
// system's adapter list is asked instead. Both go through pickAdapter.
common::Result<netIface> findPhysicalIface(const std::string& sysClassNet);
common::Result<netIface> findPhysicalIface();

// Whether an interface name marks loopback, virtual, bridge or tunnel
// interfaces: exactly "lo", or holding "vir", "docker", "br", "tun", "tap".
bool skipIfaceName(const std::string& name);
// The choice among the system's adapters: wired Ethernet only, the same name
// rules plus the same kinds recognised in the adapter's description (Windows
// names them there), link up, the first in name order.
common::Result<netIface> pickAdapter(std::vector<platform::NetAdapter> adapters);

}  // namespace links
