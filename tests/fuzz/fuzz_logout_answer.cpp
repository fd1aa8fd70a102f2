// The logout answer: the message the user reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const std::string message = auth::logoutMessage(answer);
  const bool ok = answer.find("logout_ok") != std::string_view::npos;
  // An answer with logout_ok anywhere in it must give exactly the fixed success text; anything
  // else, even an empty answer, must come back byte for byte.
  if (ok ? message != "注销成功" : message != answer) __builtin_trap();
  return 0;
}
