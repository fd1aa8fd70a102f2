// PPPoE through the operating system's dialer, with its own diagnostic log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"

namespace auth {

class AuthModule;

class AuthPPPoE {
 public:
  AuthPPPoE(AuthModule* module, std::string connName);
  common::Error Login(const std::string& account, const std::string& password);
  common::Error Logout();

 private:
  std::mutex mu;
  AuthModule* authModule;
  std::string connName;
  bool connected = false;
};

// Log set-up: called once at program start.
void InitPPPoELog();
// One line to standard output and, when open, the log file with the time.
void logWin(const std::string& msg);

std::string extractError(const std::string& output);
std::string removePBKEntry(const std::string& text, const std::string& name);
std::vector<std::string> findPhonebookPaths();
void ensurePBK(const std::string& name);

}  // namespace auth
