// error_msg.json from the server, and the JSON text writer of the login info
// (what it writes must read back as the repaired input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/answers.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto table = auth::parseErrorTable(text);
  if (!table && table.error().empty()) __builtin_trap();

  const std::string quoted = auth::jsonQuote(text);
  if (quoted.find('<') != std::string::npos || quoted.find('>') != std::string::npos ||
      quoted.find('&') != std::string::npos) {
    __builtin_trap();
  }
  try {
    if (nlohmann::json::parse(quoted).get<std::string>() != common::utf8::ToValid(text)) __builtin_trap();
  } catch (const nlohmann::json::exception&) {
    __builtin_trap();
  }
  return 0;
}
