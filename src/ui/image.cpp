// Picture decoding for the logo, the window icon and the tray icon.
#include "ui/app.h"

// A private copy of the decoder: the libraries we link may carry their own.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// GCC 12 follows the decoder's format probes, inlined into DecodeImage below,
// and takes fields that every path sets before use for uninitialised; the
// warnings stay off to the end of this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <stb/stb_image.h>

#include <climits>

namespace ui {

common::Result<Image> DecodeImage(const std::string& name, std::string_view bytes) {
  if (bytes.empty()) return common::Result<Image>::Err("empty image " + name);
  if (bytes.size() > INT_MAX) return common::Result<Image>::Err("image too large: " + name);
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &w, &h, &n, 4);
  if (!px) {
    return common::Result<Image>::Err("decode " + name + ": " + stbi_failure_reason());
  }
  Image img;
  img.name = name;
  img.width = w;
  img.height = h;
  img.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
  stbi_image_free(px);
  return common::Result<Image>::Ok(std::move(img));
}

}  // namespace ui

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
