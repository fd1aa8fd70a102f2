// The fonts built into the program (embedded at build time from the Debian
// font packages). DejaVu Sans carries the Latin letters and digits that Droid
// Sans Fallback Full lacks; Droid carries the Chinese characters.
#pragma once

#include <string_view>

namespace ui::fonts {

std::string_view DroidSansFallback();  // DroidSansFallbackFull.ttf, 4,033,420 bytes
std::string_view DejaVuSans();         // DejaVuSans.ttf

}  // namespace ui::fonts

namespace ui::embedded {
std::string_view IconPNG();  // resources/icon.png; use ui::BuiltinIconPNG()
}
