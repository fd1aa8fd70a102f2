// Pictures from outside the program (the server's logo and icon, and the
// files the client saved from it) decoded to RGBA: PNG only, through libpng,
// with the size of the file and of the picture bounded before any pixel is
// inflated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace image {

// A decoded picture (RGBA, 8 bits per channel, rows top to bottom).
struct Image {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

// How large a picture may be. The defaults are those for what a server
// sends: a logo or icon is a few hundred pixels wide and some kilobytes, so
// 1 MiB of file and 4096 pixels a side, 4 Mpx in all (16 MiB of RGBA), leave
// room for any real one while a file that claims more is refused from its
// header, before decoding.
struct Limits {
  size_t maxBytes = 1024 * 1024;
  uint32_t maxSide = 4096;
  uint64_t maxPixels = 4 * 1024 * 1024;
};

// Refuses what is no PNG (by its 8-byte signature), a file over
// limits.maxBytes and a picture over the pixel bounds (read from IHDR)
// before decoding; then decodes it whole, every chunk's CRC checked. The
// error names the cause ("not a PNG", "picture 30000 x 30000 over ...").
common::Result<Image> DecodePNG(const std::string& name, std::string_view bytes, const Limits& limits = {});

// The checks of DecodePNG that need no decoding: signature, byte and pixel
// bounds, and every chunk up to IEND within the file. Empty when they pass.
common::MaybeError CheckPNGHeader(std::string_view bytes, const Limits& limits = {});

}  // namespace image
