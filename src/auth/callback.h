#pragma once

#include <cstdint>
#include <string>

namespace auth {

// What the window learns from the authentication module. Calls arrive on
// background tasks.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual void OnError(int code, const std::string& message) = 0;
  virtual void OnLoginSuccess(int code, const std::string& message) = 0;
  virtual void OnLogoutSuccess(int code, const std::string& message) = 0;
  virtual void OnStatus(const std::string& message) = 0;
};

}  // namespace auth
