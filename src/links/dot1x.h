// Wired 802.1X, left to the operating system's wired-LAN service (Windows:
// dot3svc with a LAN profile handed over by netsh; Linux: NetworkManager).
#pragma once

#include <mutex>
#include <string>

#include "common/result.h"
#include "common/signal.h"
#include "links/link_reports.h"
#include "links/link_tools.h"

namespace links {

class Auth8021x {
 public:
  explicit Auth8021x(LinkReports* reports);
  // Triggers the port authentication; reports progress and success itself.
  // Fails only when no wired interface is found (or, with nmcli, when the
  // activation fails or nmcli is missing), or with kErrDialCancelled,
  // without reporting success, when Cancel ends it.
  common::MaybeError Login(const std::string& account, const std::string& password);
  // Ends a running Login from any thread without waiting for it (it never
  // takes the lock Login holds): the tool Login is running is stopped and the
  // remaining steps are skipped. A Login that starts afterwards ends at once.
  // The cancel is never taken back: the caller makes a new object for each
  // login. Logout is not affected, so it runs promptly and in full after a
  // Cancel. A Cancel that comes while the success is being reported cannot
  // undo it; the Logout that follows disconnects.
  void Cancel();
  // Disconnects; always reports "802.1X已断开" and returns no error.
  common::MaybeError Logout();
  bool Connected();
  std::string IfaceName();
  // Whether the port is still authenticated, as far as the tool set can
  // tell: NetworkManager's profile of ours still active. Windows' wired
  // service has no list a program can read in every language, so there the
  // answer is Unknown and the link is not watched.
  LinkState LookAtLink(const common::Signal& cancel) const;

 private:
  common::MaybeError findWiredIface();
  common::MaybeError loginWindows(const std::string& account, const std::string& password);
  common::MaybeError loginNetworkManager(const std::string& account, const std::string& password);
  void handOverProfile(const std::string& account, const std::string& password);
  common::MaybeError succeed(const std::string& doneLine);

  std::mutex mu;
  // Fired by Cancel; made once and never replaced, so Cancel reads it
  // without the lock.
  const common::Signal cancelSignal = common::NewSignal();
  LinkReports* reports;
  std::string ifaceName;
  bool connected = false;
};

// The wired LAN profile (Windows LAN profile schema v1) for EAP-MD5 with the
// account and password as its credentials, XML-escaped.
std::string build8021xProfile(const std::string& account, const std::string& password);
// Text content for XML: & < > " ' as entities; tab, line feed and carriage
// return as character references so that they survive parsing unchanged.
std::string xmlEscape(const std::string& text);

inline constexpr const char* k8021xProfileFile = "tamrix_8021x.xml";

}  // namespace links
