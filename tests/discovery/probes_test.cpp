// The probes against the bundled server's gateway on loopback.
#include "discovery/probes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/strings.h"
#include "net/http.h"
#include "platform/platform.h"
#include "support/portal_server.h"

namespace {

// Nothing in this program may probe the real Internet: before any test runs,
// the three probes point at a loopback port where nothing listens.
const bool kProbesOnLoopback = [] {
  platform::Setenv("ROZ_PROBE_CONNECTTEST_URL", "http://127.0.0.1:9/connecttest.txt");
  platform::Setenv("ROZ_PROBE_WEBSITE_URL", "http://127.0.0.1:9/");
  platform::Setenv("ROZ_PROBE_FIXED_URL", "http://127.0.0.1:9");
  return true;
}();

}  // namespace

namespace probes {

using discovery::PortalDiscoveryInfo;
using nlohmann::json;
using testsupport::PortalServer;
using testsupport::PortalServerOptions;

const char kUserAgent[] = "Mozilla/5.0 (Windows NT 6.1; WOW64)";
// Nothing listens there: a connection is refused at once.
const char kDeadURL[] = "http://127.0.0.1:9/connecttest.txt";

class ProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    PortalServerOptions o;
    o.gateway = true;
    srv_ = std::make_unique<PortalServer>(o);
    auto err = srv_->start();
    ASSERT_FALSE(err) << *err;
  }
  void TearDown() override {
    for (const char* name : {"ROZ_PROBE_CONNECTTEST_URL", "ROZ_PROBE_WEBSITE_URL", "ROZ_PROBE_FIXED_URL"}) {
      platform::Setenv(name, "http://127.0.0.1:9/");
    }
  }
  void setProbes(const std::string& connectTest, const std::string& website, const std::string& fixed) {
    platform::Setenv("ROZ_PROBE_CONNECTTEST_URL", connectTest);
    platform::Setenv("ROZ_PROBE_WEBSITE_URL", website);
    platform::Setenv("ROZ_PROBE_FIXED_URL", fixed);
  }
  void scenario(const json& doc) {
    auto err = srv_->setScenario(doc);
    ASSERT_FALSE(err) << *err;
  }
  // Paths the gateway was asked for, in order.
  std::vector<std::string> probePaths() {
    std::vector<std::string> out;
    for (const auto& e : srv_->requestsTo("probe")) out.push_back(e.value("path", ""));
    return out;
  }
  std::unique_ptr<PortalServer> srv_;
};

TEST_F(ProbeTest, OneProbeIsAPlainGetWhoseRedirectIsReadNotFollowed) {
  testing::internal::CaptureStdout();
  auto r = discovery::tryDiscover(srv_->gatewayURL("/connecttest.txt"));
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ServerIP, srv_->addr());
  EXPECT_EQ(r->ServerPort, srv_->portalPort());
  EXPECT_EQ(r->ACID, "1");
  EXPECT_FALSE(r->UseHTTPS);
  EXPECT_EQ(out, "[Portal] 发现认证服务器: " + srv_->addr() + ":" + std::to_string(srv_->portalPort()) +
                     " ACID=1 HTTPS=false\n");

  json reqs = srv_->requests();
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump() << "\nthe redirect must not be followed";
  EXPECT_EQ(reqs[0].value("endpoint", ""), "probe");
  EXPECT_EQ(reqs[0].value("method", ""), "GET");
  EXPECT_EQ(reqs[0].value("path", ""), "/connecttest.txt");
  std::string agent;
  for (const auto& h : reqs[0]["headers"]) {
    const std::string name = common::ToLowerASCII(h[0].get<std::string>());
    if (name == "user-agent") agent = h[1].get<std::string>();
    // Only the transport's own headers beside ours.
    EXPECT_TRUE(name == "host" || name == "user-agent" || name == "accept") << "unexpected header " << name;
  }
  EXPECT_EQ(agent, kUserAgent);
}

TEST_F(ProbeTest, WhatTheGatewayAnswersDecidesTheOutcome) {
  const std::string a = srv_->addr();
  const std::string portal = std::to_string(srv_->portalPort());
  struct Case {
    json gateway;
    std::optional<PortalDiscoveryInfo> want;
    std::string error;
  } cases[] = {
      {{{"scheme", "https"}, {"port", 8443}, {"page", "index_12.html"}}, PortalDiscoveryInfo{a, 8443, "12", true}, ""},
      {{{"scheme", "http"}, {"port", 0}, {"page", "srun/index_7.html"}}, PortalDiscoveryInfo{a, 80, "7", false}, ""},
      {{{"location", "HTTPS://" + a + "/a/index_3/b/index_45.html"}}, PortalDiscoveryInfo{a, 443, "45", true}, ""},
      {{{"location", "http://" + a + "/portal?page=index_7&x=1"}}, PortalDiscoveryInfo{a, 80, "71", false}, ""},
      {{{"location", a + ":" + portal + "/index_5.html"}}, PortalDiscoveryInfo{a, srv_->portalPort(), "5", false}, ""},
      {{{"status", 301}}, PortalDiscoveryInfo{a, srv_->portalPort(), "1", false}, ""},
      {{{"status", 307}}, PortalDiscoveryInfo{a, srv_->portalPort(), "1", false}, ""},
      {{{"status", 399}}, PortalDiscoveryInfo{a, srv_->portalPort(), "1", false}, ""},
      // a relative Location names the page on the server the probe reached
      {{{"location", "/index_1.html"}}, PortalDiscoveryInfo{a, srv_->gatewayPort(), "1", false}, ""},
      {{{"mode", "no_location"}}, std::nullopt, "no location header"},
      {{{"location", "http://" + a + ":abc/index_1.html"}},
       std::nullopt,
       "cannot parse: http://" + a + ":abc/index_1.html"},
      {{{"location", "http://" + a + "/home.html"}}, std::nullopt, "cannot parse: http://" + a + "/home.html"},
      {{{"mode", "online"}}, std::nullopt, "not redirected: 200"},
      {{{"mode", "redirect"}, {"status", 400}}, std::nullopt, "not redirected: 400"},
      {{{"mode", "redirect"}, {"status", 204}}, std::nullopt, "not redirected: 204"},
      // a page that sends the browser on, with 200 or with a 3xx that gives
      // no usable Location
      {{{"mode", "page"}}, PortalDiscoveryInfo{a, srv_->portalPort(), "1", false}, ""},
      {{{"mode", "page"}, {"page_form", "meta_upper"}, {"page", "index_3.html"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "3", false},
       ""},
      {{{"mode", "page"}, {"page_form", "location_href"}, {"page", "index_4.html"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "4", false},
       ""},
      {{{"mode", "page"}, {"page_form", "window_location"}, {"page", "index_5.html"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "5", false},
       ""},
      {{{"mode", "page"}, {"page_form", "location_replace"}, {"page", "index_6.html"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "6", false},
       ""},
      {{{"mode", "page"}, {"page_form", "top_location"}, {"page", "index_7.html"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "7", false},
       ""},
      {{{"mode", "page"}, {"page_form", "location_assign"}, {"page", "index_8.html"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "8", false},
       ""},
      // the URL written with character references: without resolving them
      // it has no host ("http&colon;&sol;&sol;...") and no marker
      {{{"mode", "page"}, {"escape", "named"}, {"page", "index_9.html?x=1&y=2"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "9", false},
       ""},
      {{{"mode", "page"}, {"escape", "decimal"}, {"page_form", "location_href"}, {"page", "p?page=index_1&y=2"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "12", false},
       ""},
      {{{"mode", "page"}, {"escape", "hex"}, {"page_form", "top_location"}, {"page", "index_10.html"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "10", false},
       ""},
      {{{"mode", "no_location"}, {"page_form", "location_replace"}, {"page", "index_11.html"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "11", false},
       ""},
      {{{"mode", "no_location"}, {"status", 303}, {"page_form", "meta"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "1", false},
       ""},
      // a Location that names no portal, then a page that does
      {{{"location", "http://" + a + "/home.html"},
        {"body", "<meta http-equiv=refresh content='0;url=http://{{addr}}:{{portal_port}}/index_13.html'>"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "13", false},
       ""},
      // the page's URL on another scheme, port, host or an IPv6 address
      {{{"mode", "page"}, {"scheme", "https"}, {"port", 8443}, {"page", "index_2.html"}},
       PortalDiscoveryInfo{a, 8443, "2", true},
       ""},
      {{{"mode", "page"},
        {"page_form", "location_href"},
        {"scheme", "https"},
        {"host", "2001:db8::1"},
        {"port", 8443},
        {"page", "index_2.html"}},
       PortalDiscoveryInfo{"2001:db8::1", 8443, "2", true},
       ""},
      {{{"mode", "page"}, {"scheme", "https"}, {"host", "portal.example.edu"}, {"port", 0}, {"page", "index_14.html"}},
       PortalDiscoveryInfo{"portal.example.edu", 443, "14", true},
       ""},
      // a relative URL in the page names the server the probe reached
      {{{"mode", "page"}, {"page_form", "location_href"}, {"location", "/index_15.html"}},
       PortalDiscoveryInfo{a, srv_->gatewayPort(), "15", false},
       ""},
      // a page without a URL fails as an answer without a redirect does
      {{{"mode", "page"}, {"page_form", "none"}}, std::nullopt, "not redirected: 200"},
      {{{"mode", "page"}, {"page_form", "link"}}, std::nullopt, "not redirected: 200"},
      {{{"mode", "no_location"}, {"page_form", "none"}}, std::nullopt, "no location header"},
      {{{"mode", "page"}, {"location", "http://" + a + "/home.html"}},
       std::nullopt,
       "cannot parse: http://" + a + "/home.html"},
      // 404 with a page: not a gateway's answer, its body is not read
      {{{"mode", "page"}, {"status", 404}}, std::nullopt, "not redirected: 404"},
      // the page is read up to 64 KiB: a URL within it is found, one beyond
      // it is not; a body that goes on and on (held open for longer than the
      // probe's time-out) stops the read at the bound, not at the time-out
      {{{"mode", "page"}, {"pad_before", 60000}, {"page", "index_16.html"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "16", false},
       ""},
      {{{"mode", "page"}, {"pad_before", 70000}, {"stall_ms", 30000}}, std::nullopt, "not redirected: 200"},
      {{{"mode", "page"}, {"pad_after", 1000000}, {"stall_ms", 30000}, {"page", "index_17.html"}},
       PortalDiscoveryInfo{a, srv_->portalPort(), "17", false},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway.dump());
    scenario({{"gateway", c.gateway}});
    auto r = discovery::tryDiscover(srv_->gatewayURL("/"));
    if (c.want) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->ServerIP, c.want->ServerIP);
      EXPECT_EQ(r->ServerPort, c.want->ServerPort);
      EXPECT_EQ(r->ACID, c.want->ACID);
      EXPECT_EQ(r->UseHTTPS, c.want->UseHTTPS);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(ProbeTest, ALocationWithoutAnACIDIsNamedOnTheConsoleBeforeTheError) {
  scenario({{"gateway", {{"location", "http://" + srv_->addr() + "/home.html"}}}});
  testing::internal::CaptureStdout();
  auto r = discovery::tryDiscover(srv_->gatewayURL("/"));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(out, "[Portal] 未检测到index_X.html, 发现失败: http://" + srv_->addr() + "/home.html\n");
}

TEST_F(ProbeTest, ATransportErrorIsReturnedAsItIs) {
  // The HTTP client's own text (it names the request, then curl's cause).
  auto r = discovery::tryDiscover(kDeadURL);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::HasPrefix(r.error(), std::string("Get \"") + kDeadURL + "\": ")) << r.error();
}

TEST_F(ProbeTest, DiscoveryTakesTheFirstProbesRedirect) {
  setProbes(srv_->gatewayURL("/connecttest.txt"), kDeadURL, srv_->gatewayURL(""));
  auto r = discovery::DiscoverPortalServer();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ServerIP, srv_->addr());
  EXPECT_EQ(probePaths(), std::vector<std::string>{"/connecttest.txt"});
}

TEST_F(ProbeTest, DiscoveryTriesTheFixedAddressWhenTheFirstProbeIsNotRedirected) {
  // The connectivity test answers 200 (a gateway that lets it through); the
  // fixed address is redirected.
  scenario({{"routes", {{"/connecttest.txt", {{"status", 200}}}}}});
  setProbes(srv_->gatewayURL("/connecttest.txt"), kDeadURL, srv_->gatewayURL(""));
  auto r = discovery::DiscoverPortalServer();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ServerIP, srv_->addr());
  EXPECT_EQ(r->ACID, "1");
  EXPECT_EQ(probePaths(), (std::vector<std::string>{"/connecttest.txt", "/"}));
}

TEST_F(ProbeTest, DiscoveryFailingWrapsTheSecondProbesError) {
  // First probe refused, second answered 200: only the second error counts.
  scenario({{"gateway", {{"mode", "online"}}}});
  setProbes(kDeadURL, kDeadURL, srv_->gatewayURL(""));
  auto r = discovery::DiscoverPortalServer();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无法发现认证服务器: not redirected: 200");

  // First not redirected, second refused: the transport error, wrapped.
  setProbes(srv_->gatewayURL("/connecttest.txt"), kDeadURL, "http://127.0.0.1:9");
  r = discovery::DiscoverPortalServer();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(common::HasPrefix(r.error(), "无法发现认证服务器: Get \"http://127.0.0.1:9\": ")) << r.error();
  EXPECT_EQ(r.error().find("not redirected"), std::string::npos) << r.error();
}

TEST_F(ProbeTest, ConnectivityNeedsA200FromEitherProbe) {
  struct Case {
    json scenario;
    bool firstDead;
    bool want;
    std::vector<std::string> paths;  // probes the gateway saw
  } cases[] = {
      {{{"gateway", {{"mode", "online"}}}}, false, true, {"/connecttest.txt"}},
      {{{"gateway", {{"mode", "redirect"}}}}, false, false, {"/connecttest.txt", "/"}},
      {{{"gateway", {{"mode", "no_location"}}}}, false, false, {"/connecttest.txt", "/"}},
      {{{"gateway", {{"mode", "online"}, {"status", 204}}}}, false, false, {"/connecttest.txt", "/"}},
      // refused first, 200 second
      {{{"gateway", {{"mode", "online"}}}}, true, true, {"/"}},
      // 302 first, 200 second
      {{{"gateway", {{"mode", "online"}}}, {"routes", {{"/connecttest.txt", {{"status", 302}}}}}},
       false,
       true,
       {"/connecttest.txt", "/"}},
      // the connectivity test's text, with white space after it
      {{{"gateway", {{"mode", "online"}, {"body", "Microsoft Connect Test\r\n"}}}}, false, true, {"/connecttest.txt"}},
      // any other 200 there is a gateway's page: not connected, and the web
      // site is not asked
      {{{"gateway", {{"mode", "page"}}}}, false, false, {"/connecttest.txt"}},
      {{{"gateway", {{"mode", "page"}, {"page_form", "none"}}}}, false, false, {"/connecttest.txt"}},
      {{{"gateway", {{"mode", "online"}, {"body", "Microsoft Connect Test!"}}}}, false, false, {"/connecttest.txt"}},
      {{{"gateway", {{"mode", "online"}, {"body", " Microsoft Connect Test"}}}}, false, false, {"/connecttest.txt"}},
      {{{"gateway", {{"mode", "online"}, {"body", ""}, {"page_form", "none"}}}}, false, false, {"/connecttest.txt"}},
      // the text followed by more than the few KiB read
      {{{"gateway", {{"mode", "online"}, {"body", "Microsoft Connect Test" + std::string(5000, ' ') + "x"}}}},
       false,
       false,
       {"/connecttest.txt"}},
      // the web site's page: online unless it sends the browser to a portal
      // page
      {{{"gateway", {{"mode", "page"}}}}, true, false, {"/"}},
      {{{"gateway", {{"mode", "page"}, {"page_form", "none"}}}}, true, true, {"/"}},
      {{{"gateway", {{"mode", "page"}, {"location", "https://www.example.com/"}}}}, true, true, {"/"}},
      {{{"gateway", {{"mode", "page"}}}, {"routes", {{"/connecttest.txt", {{"status", 302}}}}}},
       false,
       false,
       {"/connecttest.txt", "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario.dump() + (c.firstDead ? " first refused" : ""));
    ASSERT_FALSE(srv_->reset());
    scenario(c.scenario);
    setProbes(c.firstDead ? kDeadURL : srv_->gatewayURL("/connecttest.txt"), srv_->gatewayURL("/"), kDeadURL);
    EXPECT_EQ(discovery::CheckNetworkConnected(), c.want);
    EXPECT_EQ(probePaths(), c.paths);
  }
}

TEST_F(ProbeTest, AnOnlineSessionSeesTheGatewayInTheWayAgain) {
  struct Case {
    json gateway;
    bool firstDead;
    bool want;
  } cases[] = {
      {{{"mode", "online"}}, false, false},
      {{{"mode", "online"}, {"body", "Microsoft Connect Test\n"}}, false, false},
      {{{"mode", "redirect"}}, false, true},
      // the gateway's page, with or without a way to its portal
      {{{"mode", "page"}}, false, true},
      {{{"mode", "page"}, {"page_form", "none"}}, false, true},
      {{{"mode", "online"}, {"body", "<html>请先登录</html>"}}, false, true},
      // a redirect that names no portal page, or no answer at all, is no
      // sign of the gateway
      {{{"mode", "no_location"}}, false, false},
      {{{"mode", "redirect"}, {"location", "http:///index_1.html"}}, false, false},
      {{{"mode", "page"}, {"status", 503}}, false, false},
      // the connectivity test unreachable: the fixed address decides
      {{{"mode", "redirect"}}, true, true},
      {{{"mode", "page"}}, true, true},
      {{{"mode", "page"}, {"page_form", "none"}}, true, false},
      {{{"mode", "online"}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway.dump() + (c.firstDead ? " first refused" : ""));
    scenario({{"gateway", c.gateway}});
    setProbes(c.firstDead ? kDeadURL : srv_->gatewayURL("/connecttest.txt"), kDeadURL, srv_->gatewayURL("/"));
    testing::internal::CaptureStdout();
    const bool got = discovery::GatewayIntercepts();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace probes
