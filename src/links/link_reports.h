// What a link method tells the module that owns it. The module keeps the
// login state and passes the reports on; a link method knows nothing more of
// it, so links never depend on the module.
#pragma once

#include <string>

namespace links {

// What Login returns when Cancel ended it: a hang-up or a new login, not a
// failure of the network.
inline constexpr const char* kErrDialCancelled = "拨号已取消";

class LinkReports {
 public:
  virtual ~LinkReports() = default;
  // A progress line for the window ("正在PPPoE拨号...").
  virtual void LinkProgress(const std::string& message) = 0;
  // The link is up: the session is online, then the login report follows.
  virtual void LinkUp(const std::string& message) = 0;
  // The link is down: the session is idle, then the logout report follows.
  virtual void LinkDown(const std::string& message) = 0;
};

}  // namespace links
