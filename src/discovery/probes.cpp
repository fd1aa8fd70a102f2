// Captive-portal probes: provoke the gateway's redirect with a plain-HTTP
// request and read the portal server, its port and scheme and the AC ID from
// the Location it answers with, or, when it answers with a page of its own
// instead, from the URL that page sends the browser on to.
#include "discovery/probes.h"

#include <optional>
#include <string_view>

#include "common/strings.h"
#include "discovery/portal_page.h"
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

// What the connectivity-test endpoint answers when nothing stands in the
// way. A few KiB are enough to tell it from a gateway's page.
constexpr std::string_view kConnectTestText = "Microsoft Connect Test";
constexpr size_t kConnectTestReadLimit = 4 * 1024;
// A gateway's page that sends the browser on is small; a portal URL further
// in than this is not looked for, and the rest of the body is never read.
constexpr size_t kPageReadLimit = 64 * 1024;

common::Result<net::Response> probe(const net::Client& client, const std::string& url, const net::BodyRead& read) {
  return client.Do("GET", url, {{"User-Agent", kUserAgent}}, std::string(), read);
}

// The expected text exactly; only white space after it is let pass (a proxy
// or CDN on the way may end the text with a line break).
bool isConnectTestText(const net::Response& r) {
  if (r.bodyCut) return false;
  std::string_view body = r.body;
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\r' || body.back() == '\n')) {
    body.remove_suffix(1);
  }
  return body == kConnectTestText;
}

std::string headerOf(const net::Headers& headers, const std::string& name) {
  net::Response r;
  r.headers = headers;
  return r.header(name);
}

// One probe as discovery reads it, and whether the answer was a 200 other
// than the connectivity-test text (a gateway answering in the Internet's
// place, with or without a way to its portal in the page).
struct Look {
  common::Result<PortalDiscoveryInfo> found = common::Result<PortalDiscoveryInfo>::Err("");
  bool foreign200 = false;
};

Look lookAt(const std::string& probeURL) {
  using R = common::Result<PortalDiscoveryInfo>;
  Look look;
  net::Client client = probeClient(kDiscoveryTimeoutMs);
  // The Location of a redirect is read as soon as the headers are in; the
  // page is read (up to its bound) only when they give no portal.
  std::optional<PortalDiscoveryInfo> fromHeader;
  net::BodyRead read;
  read.limit = kPageReadLimit;
  read.wanted = [&](long status, const net::Headers& headers) {
    if (status == 200) return true;
    if (status < 300 || status > 399) return false;
    const std::string location = headerOf(headers, "Location");
    if (!location.empty()) fromHeader = parsePortalURL(location, probeURL);
    return !fromHeader.has_value();
  };
  auto resp = probe(client, probeURL, read);
  if (!resp) {
    look.found = R::Err(resp.error());
    return look;
  }
  const long status = resp->status;
  const bool redirect = status >= 300 && status <= 399;
  if (redirect && fromHeader) {
    look.found = R::Ok(*fromHeader);
    return look;
  }
  if (status == 200) look.foreign200 = !isConnectTestText(*resp);
  if (status == 200 || redirect) {
    if (auto url = redirectURLFromPage(resp->body)) {
      auto info = parsePortalURL(*url, probeURL);
      look.found = info ? R::Ok(*info) : R::Err("cannot parse: " + *url);
      return look;
    }
  }
  if (redirect) {
    const std::string location = resp->header("Location");
    look.found = R::Err(location.empty() ? std::string("no location header") : "cannot parse: " + location);
    return look;
  }
  look.found = R::Err("not redirected: " + std::to_string(status));
  return look;
}

bool foundServer(const common::Result<PortalDiscoveryInfo>& r) { return r && !r->ServerIP.empty(); }

}  // namespace

common::Result<PortalDiscoveryInfo> tryDiscover(const std::string& probeURL) { return lookAt(probeURL).found; }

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

  net::BodyRead testRead;
  testRead.limit = kConnectTestReadLimit;
  testRead.wanted = [](long status, const net::Headers&) { return status == 200; };
  auto test = probe(client, probeURL(kConnectTestEnv, kConnectTestURL), testRead);
  if (test && test->status == 200) {
    // Any other 200 is a gateway answering with its own page in the
    // Internet's place: not connected, whatever the web site would say.
    return isConnectTestText(*test);
  }

  // A web site answers with a page of its own; only one that sends the
  // browser on to a portal page is a gateway's. A redirect means a gateway
  // stands in the way.
  const std::string website = probeURL(kWebsiteEnv, kWebsiteURL);
  net::BodyRead siteRead;
  siteRead.limit = kPageReadLimit;
  siteRead.wanted = [](long status, const net::Headers&) { return status == 200; };
  auto site = probe(client, website, siteRead);
  if (!site || site->status != 200) return false;
  auto url = redirectURLFromPage(site->body);
  return !(url && namesPortalPage(*url, website));
}

bool GatewayIntercepts() {
  const Look first = lookAt(probeURL(kConnectTestEnv, kConnectTestURL));
  if (foundServer(first.found) || first.foreign200) return true;
  return foundServer(tryDiscover(probeURL(kFixedAddressEnv, kFixedAddressURL)));
}

}  // namespace discovery
