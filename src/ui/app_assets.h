// Pieces of the server-asset tasks that are pure functions (tested alone).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "ui/setting_json.h"
#include "update/updater.h"

namespace ui {

// The "%q" form of a text: in double quotes, with backslash escapes;
// printable characters, Chinese included, as they are.
std::string QuoteText(const std::string& s);

// What the update download may be told to do differently (tests); the
// defaults are the real thing. Set before the update check starts.
void SetUpdateHooks(update::UpdateHooks hooks);

}  // namespace ui
