// Hosts and ports in addresses the user types and in the URLs the client
// builds: an IPv6 address is bracketed in a URL and read back without its
// brackets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "common/strings.h"

namespace {

TEST(HostPort, SplitHostPortTakesAPortAfterAHostOrABracketedAddress) {
  using Pair = std::optional<std::pair<std::string, int64_t>>;
  struct Case {
    std::string in;
    Pair want;
  } cases[] = {
      {"10.0.0.1:8080", Pair{{"10.0.0.1", 8080}}},
      {"portal.example.edu:443", Pair{{"portal.example.edu", 443}}},
      {"[2001:db8::1]:8443", Pair{{"2001:db8::1", 8443}}},
      {"[::1]:80", Pair{{"::1", 80}}},
      {"10.0.0.1", std::nullopt},
      {"2001:db8::1", std::nullopt},  // a bare IPv6 address has no port
      {"[2001:db8::1]", std::nullopt},
      {"[2001:db8::1]:", std::nullopt},
      {"[2001:db8::1]:0", std::nullopt},
      {"[2001:db8::1]:65536", std::nullopt},
      {"[2001:db8::1]x:80", std::nullopt},
      {"[]:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"10.0.0.1:-5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(common::SplitHostPort(c.in), c.want);
  }
}

TEST(HostPort, AURLsHostBracketsAnIPv6AddressOnce) {
  struct Case {
    std::string host;
    std::string urlHost;
    std::string joined;  // with port 8090
  } cases[] = {
      {"10.0.0.1", "10.0.0.1", "10.0.0.1:8090"},
      {"portal.example.edu", "portal.example.edu", "portal.example.edu:8090"},
      {"::1", "[::1]", "[::1]:8090"},
      {"2001:db8::1", "[2001:db8::1]", "[2001:db8::1]:8090"},
      {"[2001:db8::1]", "[2001:db8::1]", "[2001:db8::1]:8090"},
      {"::ffff:10.0.0.1", "[::ffff:10.0.0.1]", "[::ffff:10.0.0.1]:8090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(common::URLHost(c.host), c.urlHost);
    EXPECT_EQ(common::JoinHostPort(c.host, 8090), c.joined);
    // What a URL carries reads back as the host and port it was built from.
    auto back = common::SplitHostPort(c.joined);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, 8090);
    EXPECT_EQ(common::URLHost(back->first), c.urlHost);
  }
}

TEST(HostPort, AHostWithOneColonIsAHostAndPortAsTypedAndStaysAsItIs) {
  // The manual dialog takes the server text whole, a port in it included.
  EXPECT_EQ(common::URLHost("127.0.0.1:9000"), "127.0.0.1:9000");
  EXPECT_EQ(common::JoinHostPort("127.0.0.1:9000", 81), "127.0.0.1:9000:81");
}

}  // namespace
