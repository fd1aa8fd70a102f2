// Finding the portal server from the gateway's captive-portal redirect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"

namespace auth {

// Portal discovery yields a host, port, ACID and scheme, the same types as their counterparts in
// Settings.
struct PortalDiscoveryInfo {
  std::string ServerIP;
  // Starts at 0, whereas Settings::ServerPort starts at 80.
  int64_t ServerPort = 0;
  std::string ACID;
  bool UseHTTPS = false;
};

bool CheckNetworkConnected();
common::Result<PortalDiscoveryInfo> DiscoverPortalServer();
common::Result<PortalDiscoveryInfo> tryDiscover(const std::string& probeURL);
// An empty optional carries no reason, unlike a failed Result.
std::optional<PortalDiscoveryInfo> parsePortalURL(const std::string& location);
std::string parseACIDFromPath(const std::string& path);

}  // namespace auth
