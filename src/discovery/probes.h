// Finding the portal server from the gateway's captive-portal redirect. The
// probe addresses can be pointed elsewhere with ROZ_PROBE_CONNECTTEST_URL,
// ROZ_PROBE_WEBSITE_URL and ROZ_PROBE_FIXED_URL (tests point them at loopback).
#pragma once

#include <string>

#include "common/result.h"
#include "discovery/portal_url.h"

namespace discovery {

// Whether the Internet answers without a gateway in the way.
bool CheckNetworkConnected();
// The first two probes in turn; the error of the last one tried.
common::Result<PortalDiscoveryInfo> DiscoverPortalServer();
common::Result<PortalDiscoveryInfo> tryDiscover(const std::string& probeURL);

}  // namespace discovery
