// The server's access-method setting (setting.json) as a pure function.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace ui {

// The "auth_type" value of setting.json (key in any letter case; missing or
// null reads as empty). The body must be exactly one JSON value.
common::Result<std::string> ParseAuthTypeSetting(std::string_view body);

}  // namespace ui
