// PPPoE through the operating system's dialer, with its own diagnostic log.
// Windows: a phonebook entry of our own, rasdial.exe to dial, rasphone.exe and
// rasdial.exe to hang up. Linux: an nmcli connection profile of the same name
// (see link_tools.h for the choice).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "links/link_reports.h"

namespace links {

class AuthPPPoE {
 public:
  // dialPause: the wait between hanging up an old connection and dialing.
  AuthPPPoE(LinkReports* reports, std::string connName,
            std::chrono::milliseconds dialPause = std::chrono::milliseconds(200));
  // Dials; reports progress and success itself. The password reaches the
  // dialer as one argument (Windows) or a private file (nmcli) and is never
  // logged.
  common::Error Login(const std::string& account, const std::string& password);
  // Hangs up; always reports "PPPoE已断开" and returns no error.
  common::Error Logout();
  bool Connected();

 private:
  common::Error loginWindows(const std::string& account, const std::string& password);
  common::Error loginNetworkManager(const std::string& account, const std::string& password);
  void logoutWindows();
  void logoutNetworkManager();
  void ensureNMProfile(const std::string& ifname, const std::string& account);
  common::Error succeed();

  std::mutex mu;
  LinkReports* reports;
  const std::chrono::milliseconds dialPause;
  std::string connName;
  bool connected = false;
};

// Log set-up: called once at program start. Creates TempDir()/tamrix_logs
// (owner-only) and opens pppoe_win.log in it, emptied; without it, lines go
// to the console only.
void InitPPPoELog();
// Closes the log file; later lines go to the console only (tests).
void ClosePPPoELog();
// One line to standard output and, when open, the log file with the time.
void logWin(const std::string& msg);
// Where the log file lives.
std::string pppoeLogPath();

// Runs a hang-up or set-up command hidden and waits; a start failure or a
// non-zero exit is logged as a "[silent]" line, nothing else happens.
void silent(const std::string& program, const std::vector<std::string>& args);

std::string extractError(const std::string& output);
std::string removePBKEntry(const std::string& text, const std::string& name);
// The phonebook entry written for name: the section header and its lines.
std::string buildPBKEntry(const std::string& name);
// The two phonebook files, the user's first, as Windows paths built from
// APPDATA/USERPROFILE and ALLUSERSPROFILE.
std::vector<std::string> findPhonebookPaths();
// A phonebook path as this system opens it: unchanged on Windows; elsewhere
// (tests with the variables pointed at a temporary directory) backslashes
// become slashes, and a path that is then not absolute gives an empty text,
// so nothing is ever written relative to the current directory.
std::string phonebookFilePath(const std::string& windowsPath);
void ensurePBK(const std::string& name);

}  // namespace links
