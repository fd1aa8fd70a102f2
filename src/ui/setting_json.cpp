// setting.json, read on its own (no window, no network), so that it can be
// tested and fuzzed alone.
#include "ui/setting_json.h"

#include <nlohmann/json.hpp>

#include "common/strings.h"

namespace ui {

// The value of "auth_type" in setting.json: the key without regard to
// letter case, null or missing as empty text. The whole body must be one
// JSON value.
common::Result<std::string> ParseAuthTypeSetting(std::string_view body) {
  using R = common::Result<std::string>;
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::ordered_json::exception& e) {
    return R::Err(e.what());
  }
  std::string value;
  if (j.is_null()) return R::Ok(value);
  if (!j.is_object()) return R::Err(std::string("cannot read ") + j.type_name() + " as the setting");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (common::ToLowerASCII(it.key()) != "auth_type") continue;
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) {
      return R::Err(std::string("auth_type is ") + it.value().type_name() + ", not a string");
    }
    value = it.value().get<std::string>();
  }
  return R::Ok(value);
}

}  // namespace ui
