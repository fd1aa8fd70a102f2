// The console mode on Windows: joining the parent's console (the program is
// built for the window and gets none of its own) and the stop requests of
// that console.
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#include "common/console.h"

#include "platform/platform.h"

namespace platform {

namespace {

std::function<void()>* stopAction = nullptr;  // set once, never freed
std::atomic<int> stopsSeen{0};
// The output code page of the console AttachParentConsole joined, as it was
// before; 0 while none was joined.
std::atomic<UINT> parentOutputCodePage{0};

// A standard handle the parent handed over: a pipe, a file or a console.
bool handedOver(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  const int seen = stopsSeen.fetch_add(1);
  if (seen >= 1 && event == CTRL_C_EVENT) ExitProcess(130);
  if (seen == 0 && stopAction) {
    // The handler runs on a thread Windows makes for it; the stop goes on
    // a thread of its own, as on Linux.
    std::thread([] { (*stopAction)(); }).detach();
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // Closing, logoff, shutdown: Windows ends the process when the handler
  // returns, so it holds on while the logoff runs; the process ending
  // first ends this wait too.
  ::Sleep(5000);
  return TRUE;
}

}  // namespace

void AttachParentConsole() {
  const bool in = handedOver(STD_INPUT_HANDLE), out = handedOver(STD_OUTPUT_HANDLE), err = handedOver(STD_ERROR_HANDLE);
  if (in && out && err) return;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The console is the parent's: cmd or PowerShell goes on with it after
  // this process, so its code page goes back when this one ends (returning
  // from main runs the atexit list; ExitProcess gives it back itself).
  parentOutputCodePage = ::GetConsoleOutputCP();
  std::atexit(RestoreConsoleCodePage);
  ::SetConsoleOutputCP(CP_UTF8);
  if (!out) std::freopen("CONOUT$", "w", stdout);
  if (!err) std::freopen("CONOUT$", "w", stderr);
  if (!in) std::freopen("CONIN$", "r", stdin);
}

void RestoreConsoleCodePage() {
  const UINT codePage = parentOutputCodePage.exchange(0);
  if (codePage == 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::SetConsoleOutputCP(codePage);
}

void WatchStopRequests(std::function<void()> onStop) {
  stopAction = new std::function<void()>(std::move(onStop));
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

std::string ReadSecretLine(const std::string& prompt) {
  // The handle the C runtime reads, which AttachParentConsole may have
  // pointed at the console.
  HANDLE in = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stdin)));
  DWORD saved = 0;
  const bool console = in != INVALID_HANDLE_VALUE && ::GetConsoleMode(in, &saved);
  if (console) {
    common::Err(prompt);
    ::SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  std::string line;
  std::getline(std::cin, line);
  if (console) {
    ::SetConsoleMode(in, saved);
    common::Err("\n");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace platform
