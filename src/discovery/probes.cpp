// Captive-portal probes: provoke the gateway's redirect with a plain-HTTP
// request and read the portal server, its port and scheme and the AC ID from
// the Location it answers with.
#include "discovery/probes.h"

#include "common/strings.h"
#include "net/http.h"
#include "platform/platform.h"

namespace discovery {

namespace {

// ---- probe endpoints and request settings ----

// The probes are plain HTTP on purpose: only a plain-HTTP request can be
// answered by the gateway with its redirect.
constexpr const char* kConnectTestURL = "http://www.msftconnecttest.com/connecttest.txt";
constexpr const char* kWebsiteURL = "http://www.baidu.com";
constexpr const char* kFixedAddressURL = "http://1.1.1.1";

// Tests and the demo point the probes at loopback through these; read at each
// call so a test can change them between calls.
constexpr const char* kConnectTestEnv = "ROZ_PROBE_CONNECTTEST_URL";
constexpr const char* kWebsiteEnv = "ROZ_PROBE_WEBSITE_URL";
constexpr const char* kFixedAddressEnv = "ROZ_PROBE_FIXED_URL";

constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 6.1; WOW64)";
constexpr long kConnectivityTimeoutMs = 3000;
constexpr long kDiscoveryTimeoutMs = 5000;

std::string probeURL(const char* envName, const char* builtIn) {
  std::string v = platform::Getenv(envName);
  return v.empty() ? std::string(builtIn) : v;
}

// The platform's default transport: connections may be reused and the
// proxy of the environment is honoured; a redirect is the answer we want to
// see, so it is never followed.
net::Client probeClient(long timeoutMs) {
  net::Options o;
  o.timeoutMs = timeoutMs;
  o.followRedirects = false;
  o.reuseConnections = true;
  o.useEnvProxy = true;
  // Only status and headers are read; should a body ever be, it is short.
  o.maxBodyBytes = net::kMaxTextAnswer;
  return net::Client(o);
}

// A GET that hands back status and headers only: a slow or endless body
// cannot hold a probe.
common::Result<net::Response> probe(const net::Client& client, const std::string& url) {
  return client.Do("GET", url, {{"User-Agent", kUserAgent}}, std::string(), /*readBody=*/false);
}

}  // namespace

common::Result<PortalDiscoveryInfo> tryDiscover(const std::string& probeURL) {
  net::Client client = probeClient(kDiscoveryTimeoutMs);
  auto resp = probe(client, probeURL);
  if (!resp) return common::Result<PortalDiscoveryInfo>::Err(resp.error());
  long status = resp->status;
  if (status >= 300 && status <= 399) {
    std::string location = resp->header("Location");
    if (location.empty()) return common::Result<PortalDiscoveryInfo>::Err("no location header");
    if (auto info = parsePortalURL(location, probeURL)) return common::Result<PortalDiscoveryInfo>::Ok(*info);
    return common::Result<PortalDiscoveryInfo>::Err("cannot parse: " + location);
  }
  return common::Result<PortalDiscoveryInfo>::Err("not redirected: " + std::to_string(status));
}

common::Result<PortalDiscoveryInfo> DiscoverPortalServer() {
  auto first = tryDiscover(probeURL(kConnectTestEnv, kConnectTestURL));
  if (first) return first;
  // The first probe's failure is not worth reporting once the second one
  // has been tried: the second error says more about the network now.
  auto second = tryDiscover(probeURL(kFixedAddressEnv, kFixedAddressURL));
  if (second) return second;
  return common::Result<PortalDiscoveryInfo>::Err("无法发现认证服务器: " + second.error());
}

bool CheckNetworkConnected() {
  net::Client client = probeClient(kConnectivityTimeoutMs);
  for (const std::string& url : {probeURL(kConnectTestEnv, kConnectTestURL), probeURL(kWebsiteEnv, kWebsiteURL)}) {
    auto resp = probe(client, url);
    // A redirect means a gateway stands in the way; only a plain 200 counts.
    if (resp && resp->status == 200) return true;
  }
  return false;
}

}  // namespace discovery
