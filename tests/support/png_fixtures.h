// PNG files made byte by byte for the decoder's tests and the hostile-server
// tests: any header, any (deflated) image data, chunks cut or corrupted, so
// a fixture shows exactly the fault it is about.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "image/decode.h"

namespace testsupport {

// The bounds for decoding the tests' own screenshots, which may be larger
// than a server's picture may be.
inline constexpr image::Limits kScreenshotLimits{64 << 20, 8192, 64 << 20};

// One chunk: length, type, data and its CRC.
std::string PNGChunk(std::string_view type, std::string_view data);

// The signature, an IHDR with these fields (no interlace), one IDAT with the
// scanlines (each row's filter byte included) deflated, and IEND.
std::string MakePNG(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType, std::string_view scanlines);

// An RGBA picture of 8 bits per channel, rows top to bottom.
std::string MakeRGBAPNG(uint32_t width, uint32_t height, std::string_view rgba);

// A 1-bit grey picture of zeros whose data is there in full: small as a
// file (deflate shrinks zeros a thousandfold), huge once inflated. The
// "decompression bomb" a server may send as its logo.
std::string MakeInflatingPNG(uint32_t width, uint32_t height);

// A few bytes that start a JPEG file (SOI, a JFIF APP0 segment).
std::string JPEGStart();

}  // namespace testsupport
