// The UI thread's queue. Background tasks never touch the window's state;
// they post closures that the UI thread runs in the order they were posted.
//
// In the program the event loop drains the queue after each wake; post()
// wakes it through the hook the loop installs (glfwPostEmptyEvent). Tests
// without a window drain it themselves with runPending() or waitUntil().
#pragma once

#include <chrono>
#include <functional>

namespace ui {

// Queues fn for the UI thread and wakes the loop. Any thread.
void post(std::function<void()> fn);

// Makes the calling thread the UI thread (NewApp does this).
void setUiThread();
bool onUiThread();

// Installed by the event loop: called after every post to wake it.
void setWakeHook(std::function<void()> wake);

// Sleeps until a closure is queued (returns at once when one is), with no
// time-out: the loop waits here while the window is gone and there is
// nothing for GLFW to wait on. UI thread.
void waitForPosted();

// Runs every closure queued so far, in order, on the calling thread (which
// should be the UI thread); closures they post run in the same call.
// Returns how many ran.
size_t runPending();

// Drains the queue until cond() holds or the time-out passes; true when it
// held. For tests and tools that have no event loop.
bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace ui
