// The durations both fronts (the console mode and the window) run with:
// the product's, unless a test switch in the environment shortens them
// (test_switches.cpp lists them).
#pragma once

#include <chrono>

#include "auth/module.h"
#include "session/policy.h"

namespace session {

struct Timings {
  auth::Timings module{};
  // The back-off before logging in again, and the wait for a logoff on
  // request.
  Durations policy{};
  // How often a portal session looks whether the gateway sends it to the
  // portal page again (then the session is gone whatever the heartbeat says).
  std::chrono::milliseconds portalProbePeriod{60000};
};

// The durations from the test switches, the defaults where none is set.
Timings TimingsFromEnvironment();

}  // namespace session
