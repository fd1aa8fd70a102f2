// The challenge answer as the server sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/answers.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto a = auth::parseChallengeAnswer(text);
  if (a) {
    // Every member read must be valid UTF-8 (repaired on the way in).
    for (const std::string* s : {&a->error, &a->challenge, &a->clientIP, &a->onlineIP}) {
      if (common::utf8::ToValid(*s) != *s) __builtin_trap();
    }
  } else if (a.error().empty()) {
    __builtin_trap();  // a failure always says why
  }
  return 0;
}
