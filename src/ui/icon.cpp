#include "ui/icon.h"

// A private copy of the encoder (the libraries we link may carry their
// own). stb is used only to write our own pictures; every picture is read
// by image::DecodePNG.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>

#include "platform/platform.h"
#include "ui/app.h"
#include "ui/fonts_embed.h"

namespace ui {

std::string_view BuiltinIconPNG() { return embedded::IconPNG(); }

std::string StatusIconPNG(uint8_t r, uint8_t g, uint8_t b) {
  auto img = image::DecodePNG("icon.png", BuiltinIconPNG());
  if (!img.ok()) return std::string(BuiltinIconPNG());
  // Every pixel of the icon lies between the disc's blue and the bars'
  // white (the edges blend the two); how far towards white it is, read on
  // the red channel where the two differ most, is kept for the new colour.
  constexpr int kDiscRed = 34;
  const int target[3] = {r, g, b};
  std::vector<unsigned char>& px = img->rgba;
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    if (px[i + 3] == 0) continue;
    const float t = std::clamp((px[i] - kDiscRed) / float(255 - kDiscRed), 0.0f, 1.0f);
    for (int c = 0; c < 3; ++c) px[i + c] = static_cast<unsigned char>(target[c] + t * (255 - target[c]) + 0.5f);
  }
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, img->width, img->height, 4, px.data(), img->width * 4);
  if (out.empty()) return std::string(BuiltinIconPNG());
  return out;
}

std::string AppDataDir() { return platform::JoinPath({platform::RoamingAppDataDir(), "rozivoveru"}); }

std::string InstallIconFile() {
  std::string dir = AppDataDir();
  std::string path = platform::JoinPath({dir, "icon.png"});
  platform::MakeDirs(dir, 0755);
  platform::WriteFile(path, BuiltinIconPNG(), 0644);
  return path;
}

}  // namespace ui
