// setting.json: the "auth_type" value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ui/setting_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = ui::ParseAuthTypeSetting(body);
  // A value is text taken from the body (its escapes decoded), so it cannot
  // be longer than the body.
  if (value && value->size() > size) __builtin_trap();
  if (!value && value.error().empty()) __builtin_trap();
  return 0;
}
