// Looking a heartbeat server up once: names become the literal every later
// exchange uses, literals pass unchanged.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(ResolveUdpHost, NamesBecomeNumericAddressesAndLiteralsStay) {
  struct Case {
    const char* host;
    std::optional<std::string> address;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"localhost", "127.0.0.1"},  // IPv4 is preferred when both kinds exist
      {"::1", "::1"},
      // A label longer than 63 bytes fails before any query leaves.
      {"qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq.invalid", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(platform::ResolveUdpHost(c.host), c.address);
  }
}

}  // namespace
