// Reading the portal server, its port and scheme and the AC ID from the
// Location of a gateway's captive-portal redirect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace discovery {

struct PortalDiscoveryInfo {
  std::string ServerIP;
  int64_t ServerPort = 0;
  std::string ACID;
  bool UseHTTPS = false;
};

// The setting a Location names, or none when it names no portal page
// ("index_<digits>"). A value without a scheme is read as "http://" + value.
std::optional<PortalDiscoveryInfo> parsePortalURL(const std::string& location);
// The same for a Location found at probeURL: a relative reference (no
// scheme, or no host) is resolved against the probe first, as a browser
// would follow it.
std::optional<PortalDiscoveryInfo> parsePortalURL(const std::string& location, const std::string& probeURL);
// Whether a URL found at probeURL names a portal page on a server, as
// parsePortalURL would find it, without its console lines.
bool namesPortalPage(const std::string& location, const std::string& probeURL);
// Every digit after the last "index_" of the path, or empty.
std::string parseACIDFromPath(const std::string& path);

}  // namespace discovery
