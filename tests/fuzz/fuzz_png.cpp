// The whole path of a server's picture from bytes to pixels: the checks
// before decoding and libpng's decoding to RGBA. Mutated chunks would
// nearly all die at their CRC, so every other input has its CRCs made right
// first and reaches the decoding proper.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/decode.h"

namespace {

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void fixCRCs(std::string& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    auto* p = reinterpret_cast<unsigned char*>(png.data() + at);
    const uint64_t len = bigEndian32(p);
    if (len > png.size() - at - 12) return;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, p + 4, static_cast<uInt>(len + 4)));
    unsigned char* out = p + 8 + len;
    out[0] = static_cast<unsigned char>(crc >> 24);
    out[1] = static_cast<unsigned char>(crc >> 16);
    out[2] = static_cast<unsigned char>(crc >> 8);
    out[3] = static_cast<unsigned char>(crc);
    at += 12 + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size % 2 == 0) fixCRCs(bytes);
  // Smaller bounds than the program's keep each run fast; the code paths
  // are the same.
  image::Limits limits;
  limits.maxSide = 512;
  limits.maxPixels = 64 * 1024;
  auto img = image::DecodePNG("fuzz.png", bytes, limits);
  const bool headerOk = !image::CheckPNGHeader(bytes, limits);
  if (img && !headerOk) __builtin_trap();
  if (img) {
    if (img->width <= 0 || img->height <= 0) __builtin_trap();
    if (static_cast<uint64_t>(img->width) * img->height > limits.maxPixels) __builtin_trap();
    if (img->rgba.size() != static_cast<size_t>(img->width) * img->height * 4) __builtin_trap();
  }
  return 0;
}
