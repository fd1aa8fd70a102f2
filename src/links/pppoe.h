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
#include "common/signal.h"
#include "links/link_reports.h"
#include "links/link_tools.h"

namespace links {

class AuthPPPoE {
 public:
  // dialPause: the wait between hanging up an old connection and dialing.
  AuthPPPoE(LinkReports* reports, std::string connName,
            std::chrono::milliseconds dialPause = std::chrono::milliseconds(200));
  // Dials; reports progress and success itself. The password reaches the
  // dialer as one argument (Windows) or a private file (nmcli) and is never
  // logged. Returns kErrDialCancelled, without reporting success, when
  // Cancel ends it.
  common::MaybeError Login(const std::string& account, const std::string& password);
  // Ends a running Login from any thread without waiting for it (it never
  // takes the lock Login holds): the tool Login is running is stopped, the
  // pause and the remaining steps are skipped. A Login that starts afterwards
  // ends at once. The cancel is never taken back: the caller makes a new
  // object for each login. Logout is not affected, so a hang-up after a
  // Cancel runs promptly and in full. A Cancel that comes while the success
  // is being reported cannot undo it; the Logout that follows hangs up.
  void Cancel();
  // Hangs up; always reports "PPPoE已断开" and returns no error.
  common::MaybeError Logout();
  bool Connected();
  // Whether the dialed connection is still up, asked of the dialer (see
  // LookAtLink). Takes no lock, so a look never waits behind a hang-up.
  LinkState LookAtLink(const common::Signal& cancel) const;

 private:
  common::MaybeError loginWindows(const std::string& account, const std::string& password);
  common::MaybeError loginNetworkManager(const std::string& account, const std::string& password);
  void logoutWindows();
  void logoutNetworkManager();
  void ensureNMProfile(const std::string& ifname, const std::string& account);
  common::MaybeError succeed();
  common::MaybeError cancelled();

  std::mutex mu;
  // Fired by Cancel; made once and never replaced, so Cancel reads it
  // without the lock.
  const common::Signal cancelSignal = common::NewSignal();
  LinkReports* reports;
  const std::chrono::milliseconds dialPause;
  const std::string connName;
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
// non-zero exit (or a cancel) is logged as a "[silent]" line, nothing else
// happens. cancel, when given, stops the command (see platform::RunHidden).
void silent(const std::string& program, const std::vector<std::string>& args, const common::Signal& cancel = nullptr);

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
