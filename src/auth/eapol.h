// Wired 802.1X, left to the operating system's wired-LAN service.
#pragma once

#include <mutex>
#include <string>

#include "common/result.h"

namespace auth {

class AuthModule;

class Auth8021x {
 public:
  explicit Auth8021x(AuthModule* module);
  common::Error Login(const std::string& account, const std::string& password);
  common::Error Logout();

 private:
  common::Error findWiredIface();

  std::mutex mu;
  AuthModule* authModule;
  std::string ifaceName;
  bool connected = false;
};

}  // namespace auth
