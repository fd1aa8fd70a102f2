// Test switches of the durations, read here and nowhere else, so the console
// mode and the window stay free of them; both fronts start from what this
// reads. Each is a number of milliseconds:
//
//   ROZ_HEARTBEAT_FIRST_MS   the wait before the first heartbeat (10000)
//   ROZ_HEARTBEAT_PERIOD_MS  the heartbeat's period (50000)
//   ROZ_RELOGIN_PAUSE_MS     the first pause before logging in again (5000);
//                            the longest pause is 60 times it and a session
//                            online for 720 times it starts again from it,
//                            as 5 s, 5 min and 1 h do.
//   ROZ_PORTAL_PROBE_MS      how often an online portal session asks the
//                            captive-portal probes (60000)
//   ROZ_LINK_WATCH_MS        how often an established PPPoE or 802.1X link
//                            is looked at (15000)
//
// The console tests set them so a session drops and comes back within
// milliseconds; a measurement of the window sets the heartbeat's so its
// beats stay out of the interval it measures.
#include <algorithm>
#include <chrono>
#include <string>

#include "platform/platform.h"
#include "session/test_switches.h"

namespace session {

namespace {

// A switch's value in milliseconds, never below the floor: a heartbeat
// period of 0 would divide by zero and a pause of 0 would hammer the
// server, so a value under the floor counts as the floor.
std::optional<std::chrono::milliseconds> millis(const char* name) {
  constexpr std::chrono::milliseconds kFloor{10};
  const std::string text = platform::Getenv(name);
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::max(kFloor, std::chrono::milliseconds(std::stol(text)));
}

}  // namespace

Timings TimingsFromEnvironment() {
  Timings t;
  if (auto v = millis("ROZ_HEARTBEAT_FIRST_MS")) t.module.keepaliveFirstWait = *v;
  if (auto v = millis("ROZ_HEARTBEAT_PERIOD_MS")) t.module.keepalivePeriod = *v;
  if (auto v = millis("ROZ_RELOGIN_PAUSE_MS")) {
    t.policy.firstPause = *v;
    t.policy.maxPause = *v * 60;
    t.policy.resetAfter = *v * 720;
  }
  if (auto v = millis("ROZ_PORTAL_PROBE_MS")) t.portalProbePeriod = *v;
  if (auto v = millis("ROZ_LINK_WATCH_MS")) t.module.linkWatchPeriod = *v;
  // A logoff on request may take one whole request before its answer; the
  // stop waits that long and a little more.
  t.policy.stopWait = t.module.httpTimeout + std::chrono::seconds(2);
  return t;
}

}  // namespace session
