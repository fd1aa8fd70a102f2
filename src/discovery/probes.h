// Finding the portal server from the gateway's captive-portal redirect. The
// probe addresses can be pointed elsewhere with ROZ_PROBE_CONNECTTEST_URL,
// ROZ_PROBE_WEBSITE_URL and ROZ_PROBE_FIXED_URL (tests point them at loopback).
#pragma once

#include <string>

#include "common/result.h"
#include "discovery/portal_url.h"

namespace discovery {

// Whether the Internet answers without a gateway in the way: the
// connectivity test answers 200 with its expected text (any other 200 is a
// gateway's page), or, when it gives no 200, the web site answers 200 with a
// page that does not send the browser on to a portal page.
bool CheckNetworkConnected();
// The first two probes in turn; the error of the last one tried.
common::Result<PortalDiscoveryInfo> DiscoverPortalServer();
// One probe: the portal named by a redirect's Location, or, when the answer
// is a 200 or a redirect without a usable Location, by the first URL its
// page (read up to 64 KiB) sends the browser to.
common::Result<PortalDiscoveryInfo> tryDiscover(const std::string& probeURL);
// For a session that is online: whether a gateway stands in the way again,
// i.e. a probe is sent on to a portal page on a server (by header or page),
// or the connectivity test is answered with a page other than its text.
bool GatewayIntercepts();

}  // namespace discovery
