/*
 * Wraps each embedded resource in a view of the bytes between its start and end symbols, so
 * nothing is copied and the views stay valid as long as the program runs.
 */
#include "ui/fonts_embed.h"

// Symbols of the generated resources_embed.S.
extern "C" {
// Declared as arrays because the symbol's address is what counts; as pointers, the resource's
// first bytes would be read as an address.
extern const char roz_res_droid_start[], roz_res_droid_end[];
extern const char roz_res_dejavu_start[], roz_res_dejavu_end[];
extern const char roz_res_icon_start[], roz_res_icon_end[];
}

namespace ui {

namespace fonts {
std::string_view DroidSansFallback() {
  return std::string_view(roz_res_droid_start, static_cast<size_t>(roz_res_droid_end - roz_res_droid_start));
}
std::string_view DejaVuSans() {
  return std::string_view(roz_res_dejavu_start, static_cast<size_t>(roz_res_dejavu_end - roz_res_dejavu_start));
}
}  // namespace fonts

namespace embedded {
std::string_view IconPNG() {
  return std::string_view(roz_res_icon_start, static_cast<size_t>(roz_res_icon_end - roz_res_icon_start));
}
}  // namespace embedded

}  // namespace ui
