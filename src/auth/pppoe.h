// Finding a wired interface for 802.1X.
#pragma once

#include <string>

#include "common/result.h"

namespace auth {

struct netIface {
  std::string Name;
  std::string Mac;
};

// sysClassNet: the network-class directory, "/sys/class/net" unless a test
// points it elsewhere.
common::Result<netIface> findPhysicalIface(const std::string& sysClassNet = "/sys/class/net");

}  // namespace auth
