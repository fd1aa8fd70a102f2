// The Location parser: tables of the cases that decide a login's address.
#include "discovery/portal_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using discovery::parseACIDFromPath;
using discovery::parsePortalURL;
using discovery::PortalDiscoveryInfo;

TEST(ParseACIDFromPath, DigitsAfterTheLastMarker) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/index_12.html", "12"},
      {"/index_1_v2.html", "12"},  // the walk does not stop at the first non-digit
      {"/a/index_3/b/index_45.html", "45"},
      {"/index_1/index_x.html", ""},  // the last marker decides, even without digits
      {"/portal/index_中文9页.html", "9"},
      {"/index_.html", ""},
      {"/index.html", ""},
      {"/INDEX_5.html", ""},
      {"", ""},
      {"index_", ""},
      {"index_0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseACIDFromPath(c.path), c.want) << c.path;
  }
}

// A parse with its console output.
struct Parsed {
  std::optional<PortalDiscoveryInfo> info;
  std::string out;
};
Parsed parseCapturing(const std::string& location) {
  testing::internal::CaptureStdout();
  Parsed p;
  p.info = parsePortalURL(location);
  p.out = testing::internal::GetCapturedStdout();
  return p;
}

std::string foundLine(const PortalDiscoveryInfo& i) {
  return "[Portal] 发现认证服务器: " + i.ServerIP + ":" + std::to_string(i.ServerPort) + " ACID=" + i.ACID +
         " HTTPS=" + (i.UseHTTPS ? "true" : "false") + "\n";
}

TEST(ParsePortalURL, Records) {
  struct Case {
    std::string location;
    PortalDiscoveryInfo want;
  } cases[] = {
      {"http://10.0.0.1/index_1.html", {"10.0.0.1", 80, "1", false}},
      {"https://10.0.0.1/index_1.html", {"10.0.0.1", 443, "1", true}},
      {"https://10.0.0.1:8443/index_1.html", {"10.0.0.1", 8443, "1", true}},
      {"HTTPS://10.0.0.1/index_2.html", {"10.0.0.1", 443, "2", true}},
      {"HtTp://10.0.0.1:8080/srun_portal/index_9.html?x=1", {"10.0.0.1", 8080, "9", false}},
      {"http://10.0.0.1:443/index_1.html", {"10.0.0.1", 443, "1", false}},
      {"https://10.0.0.1:80/index_1.html", {"10.0.0.1", 80, "1", true}},
      {"http://10.0.0.1/a/index_3/b/index_45.html", {"10.0.0.1", 80, "45", false}},
      {"http://10.0.0.1/index_1_v2.html", {"10.0.0.1", 80, "12", false}},
      // no marker in the path: every digit after the first marker of the
      // whole URL, query included
      {"http://10.0.0.1/portal?page=index_7&x=1", {"10.0.0.1", 80, "71", false}},
      {"http://10.0.0.1:8080/portal?page=index_7&x=1", {"10.0.0.1", 8080, "71", false}},
      {"http://10.0.0.1/home#index_8", {"10.0.0.1", 80, "8", false}},
      // the last marker of the path has no digits: the whole URL's first one
      {"http://10.0.0.1/index_1/index_x.html?ac=2", {"10.0.0.1", 80, "12", false}},
      // the decoded path is read
      {"http://10.0.0.1/%69ndex_%33.html", {"10.0.0.1", 80, "3", false}},
      {"http://10.0.0.1/index_%E4%B8%AD7.html", {"10.0.0.1", 80, "7", false}},
      {"http://portal.example.edu:8081/index_6.html", {"portal.example.edu", 8081, "6", false}},
      {"http://user:pw@10.0.0.1:8080/index_1.html", {"10.0.0.1", 8080, "1", false}},
      {"http://10.0.0.1:/index_1.html", {"10.0.0.1", 80, "1", false}},  // empty port
      {"http://[fe80::1]:8443/index_3.html", {"fe80::1", 8443, "3", false}},
      {"https://[::1]/index_3.html", {"::1", 443, "3", true}},
      // relative references parse without a host
      {"/index_1.html", {"", 80, "1", false}},
      {"index_4.html", {"", 80, "4", false}},
      {"//10.0.0.2:8081/index_4.html", {"10.0.0.2", 8081, "4", false}},
      // not a URL reference ("10.0.0.1:" would be a scheme-less first segment
      // with a colon): retried with "http://" in front
      {"10.0.0.1:8080/index_5.html", {"10.0.0.1", 8080, "5", false}},
      {"172.16.1.1:1700/index_2.html?ip=1", {"172.16.1.1", 1700, "2", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Parsed p = parseCapturing(c.location);
    ASSERT_TRUE(p.info.has_value());
    EXPECT_EQ(p.info->ServerIP, c.want.ServerIP);
    EXPECT_EQ(p.info->ServerPort, c.want.ServerPort);
    EXPECT_EQ(p.info->ACID, c.want.ACID);
    EXPECT_EQ(p.info->UseHTTPS, c.want.UseHTTPS);
    EXPECT_EQ(p.out, foundLine(c.want));
  }
}

TEST(ParsePortalURL, ARelativeLocationIsResolvedAgainstTheProbe) {
  struct Case {
    std::string location;
    std::string probe;
    PortalDiscoveryInfo want;
  } cases[] = {
      {"/index_1.html", "http://127.0.0.5:8080/connecttest.txt", {"127.0.0.5", 8080, "1", false}},
      {"index_4.html", "http://10.0.0.1/a/b.txt", {"10.0.0.1", 80, "4", false}},
      {"sub/index_6.html?x=1", "https://10.0.0.1:8443/a/", {"10.0.0.1", 8443, "6", true}},
      {"?page=index_7", "http://10.0.0.1/portal", {"10.0.0.1", 80, "7", false}},
      // a host without a scheme takes the probe's scheme
      {"//10.0.0.2:8081/index_4.html", "https://10.0.0.1/", {"10.0.0.2", 8081, "4", true}},
      // a full URL stands as it is
      {"http://10.0.0.3/index_2.html", "https://10.0.0.1/", {"10.0.0.3", 80, "2", false}},
      {"10.0.0.1:8080/index_5.html", "http://127.0.0.1/", {"10.0.0.1", 8080, "5", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location + " at " + c.probe);
    testing::internal::CaptureStdout();
    auto info = parsePortalURL(c.location, c.probe);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->ServerIP, c.want.ServerIP);
    EXPECT_EQ(info->ServerPort, c.want.ServerPort);
    EXPECT_EQ(info->ACID, c.want.ACID);
    EXPECT_EQ(info->UseHTTPS, c.want.UseHTTPS);
    EXPECT_EQ(out, foundLine(c.want));
  }
}

TEST(ParsePortalURL, NoRecord) {
  struct Case {
    std::string location;
    std::string out;  // console output expected
  } cases[] = {
      // parsed, but no AC ID anywhere: the line names the parsed text
      {"http://10.0.0.1/index.html?acid=5",
       "[Portal] 未检测到index_X.html, 发现失败: http://10.0.0.1/index.html?acid=5\n"},
      {"https://10.0.0.1:8443", "[Portal] 未检测到index_X.html, 发现失败: https://10.0.0.1:8443\n"},
      {"http://10.0.0.1/index_.html", "[Portal] 未检测到index_X.html, 发现失败: http://10.0.0.1/index_.html\n"},
      // retried with "http://": the retried text is the one named
      {"10.0.0.1:8080/home", "[Portal] 未检测到index_X.html, 发现失败: http://10.0.0.1:8080/home\n"},
      // "://" present and the port not numeric: not retried, no line
      {"http://10.0.0.1:abc/index_1.html", ""},
      {"https://10.0.0.1:84x3/index_1.html", ""},
      {"http://[fe80::1]x/index_1.html", ""},
      {"http://[fe80::1/index_1.html", ""},
      // a bad escape, a blank in the host, a control byte
      {"http://10.0.0.1/%zz/index_1.html", ""},
      {"http://10.0.0.1/index_1.html#%4", ""},
      {"http://10 0.0.1/index_1.html", ""},
      {"http://10.0.0.1/index_1.html\r\nX: y", ""},
      // a host may escape only non-ASCII bytes
      {"http://10%2E0.0.1/index_1.html", ""},
      // a port too large for any number
      {"http://10.0.0.1:99999999999999999999/index_1.html", ""},
      // rejected, and rejected again with "http://" in front
      {"10.0.0.1:80x/index_1.html", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Parsed p = parseCapturing(c.location);
    EXPECT_FALSE(p.info.has_value());
    EXPECT_EQ(p.out, c.out);
  }
}

}  // namespace
