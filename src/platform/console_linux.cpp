// The console mode on Linux: its stop requests (SIGINT and SIGTERM) and the
// password typed on a terminal.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/console.h"

#include "platform/platform.h"

namespace platform {

namespace {

// Written by the handler, read by the watching thread: a handler may do
// little more than write(2).
int stopPipe[2] = {-1, -1};
std::atomic<int> stopsSeen{0};

void onSignal(int sig) {
  const int saved = errno;
  if (stopsSeen.fetch_add(1) >= 1 && sig == SIGINT) ::_exit(130);
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void AttachParentConsole() {}

void WatchStopRequests(std::function<void()> onStop) {
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;
  // Lives until the process ends; the read end is never closed.
  std::thread([onStop = std::move(onStop)] {
    char byte;
    for (;;) {
      ssize_t n = ::read(stopPipe[0], &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    onStop();
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

namespace {

// The terminal as it was before the prompt turned echo off, for a signal
// that arrives at the prompt: nothing has been sent yet, so the process ends
// as the signal would end it, after the handler (tcsetattr is
// async-signal-safe) has turned echo back on. Ctrl+C at the prompt never
// leaves the shell without echo.
termios gEchoSaved{};
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction gPromptOld[std::size(kPromptSignals)];

void restoreEchoAndEnd(int sig) {
  ::tcsetattr(0, TCSAFLUSH, &gEchoSaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

std::string ReadSecretLine(const std::string& prompt) {
  termios saved{};
  const bool tty = ::isatty(0) && ::tcgetattr(0, &saved) == 0;
  if (tty) {
    common::Err(prompt);
    gEchoSaved = saved;
    struct sigaction restore {};
    restore.sa_handler = restoreEchoAndEnd;
    ::sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &restore, &gPromptOld[i]);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &quiet);
  }
  // Read from the descriptor a byte at a time, not through std::cin: the
  // console mode then never builds the C++ locale, whose start-up alone keeps
  // a few hundred KiB of the program resident all day, and nothing past the
  // line is taken from a shared standard input.
  std::string line;
  for (char c;;) {
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == '\n') break;
    line.push_back(c);
  }
  if (tty) {
    ::tcsetattr(0, TCSAFLUSH, &saved);
    for (size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &gPromptOld[i], nullptr);
    common::Err("\n");  // the Enter that was not echoed
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace platform
