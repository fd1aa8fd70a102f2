// The test switches of the durations both fronts run with: values below the
// floor count as the floor, so a 0 neither divides by zero nor removes the
// pause.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "session/test_switches.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;

TEST(TestSwitches, SwitchesAreClampedToAFloorAndTheStopCoversARequest) {
  struct Case {
    const char* value;
    std::chrono::milliseconds want;
  } cases[] = {{"0", 10ms}, {"3", 10ms}, {"40", 40ms}, {"1500", 1500ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testsupport::ScopedEnv period("ROZ_HEARTBEAT_PERIOD_MS", c.value);
    testsupport::ScopedEnv first("ROZ_HEARTBEAT_FIRST_MS", c.value);
    testsupport::ScopedEnv pause("ROZ_RELOGIN_PAUSE_MS", c.value);
    testsupport::ScopedEnv probe("ROZ_PORTAL_PROBE_MS", c.value);
    const session::Timings t = session::TimingsFromEnvironment();
    EXPECT_EQ(t.module.keepalivePeriod, c.want);
    EXPECT_EQ(t.module.keepaliveFirstWait, c.want);
    EXPECT_EQ(t.policy.firstPause, c.want);
    EXPECT_EQ(t.portalProbePeriod, c.want);
    EXPECT_GT(t.policy.stopWait, t.module.httpTimeout);
  }
}

}  // namespace
