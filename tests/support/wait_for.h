// Waiting for a condition that nothing announces: asks it again and again
// until it holds or the time is up.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// True as soon as cond() holds; false when it still does not after timeout.
// cond() is asked at least once, and once more at the deadline. poll is the
// pause between two questions: short where the condition is cheap and the
// test depends on seeing it soon, longer where asking means starting a
// program or taking a screenshot.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds poll = std::chrono::milliseconds(10));

}  // namespace testsupport
