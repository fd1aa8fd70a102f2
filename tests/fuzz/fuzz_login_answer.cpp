// The login answer: the decision, its code and message, and the user number.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "auth/answers.h"
#include "common/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the login form, the rest is the answer.
  const int64_t authMode = data[0] % 4;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const std::map<std::string, std::string> table{{"E2901", "认证失败"}, {"E0001", "x"}};
  const auto translate = [](std::string_view t) {
    auto it = table.find(auth::findErrorCode(t));
    return it == table.end() ? std::string() : it->second;
  };
  const auth::LoginDecision d = auth::decideLoginAnswer(text, authMode, translate);
  if (d.ok) {
    if (d.userID != auth::parseLoginUID(common::TrimSpace(text))) __builtin_trap();
  } else {
    if (d.code != 1 && d.code != 2 && d.code != 3 && d.code != 99) __builtin_trap();
    if (d.userID) __builtin_trap();
  }
  const std::string code = auth::findErrorCode(text);
  if (!code.empty() && (code.size() < 5 || code[0] != 'E' || text.find(code) == std::string_view::npos)) {
    __builtin_trap();
  }
  return 0;
}
