/*
 * Builds image files as strings, with zlib doing only the compression and the checksums. Header
 * fields and deflated rows become chunk data, PNGChunk frames each piece, and the Make functions
 * join the chunks behind the signature. Nothing compares the dimensions with the scanlines, so a
 * caller of MakePNG can produce a picture whose header and data disagree.
 */
#include "support/png_fixtures.h"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace testsupport {
namespace {

void putBigEndian32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

std::string ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType) {
  std::string d;
  putBigEndian32(d, width);
  putBigEndian32(d, height);
  d += static_cast<char>(depth);
  d += static_cast<char>(colourType);
  d += std::string(3, '\0');  // deflate, adaptive filtering, no interlace
  return d;
}

// Deflates `rows` copies of one row, a piece at a time, so a picture of
// gigabytes never exists in memory.
std::string deflateRows(std::string_view row, uint64_t rows) {
  z_stream z{};
  if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  // One turn more than there are rows: the last has no input and passes Z_FINISH, which ends the
  // stream even when rows is 0.
  for (uint64_t i = 0; i <= rows; ++i) {
    const bool last = i == rows;
    z.next_in = last ? nullptr : reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    // A full buffer means deflate may hold more output, so it runs again until room is left.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

}  // namespace

std::string PNGChunk(std::string_view type, std::string_view data) {
  std::string out;
  putBigEndian32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so those two are joined first.
  std::string body(type);
  body.append(data);
  out += body;
  putBigEndian32(out, static_cast<uint32_t>(
                          crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

std::string MakePNG(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType, std::string_view scanlines) {
  return kSignature + PNGChunk("IHDR", ihdr(width, height, depth, colourType)) +
         PNGChunk("IDAT", deflateRows(scanlines, 1)) + PNGChunk("IEND", "");
}

std::string MakeRGBAPNG(uint32_t width, uint32_t height, std::string_view rgba) {
  std::string lines;
  for (uint32_t y = 0; y < height; ++y) {
    lines += '\0';  // filter: none
    // With width 2, row 1 is the 8 bytes from offset 8.
    lines.append(rgba.substr(static_cast<size_t>(y) * width * 4, static_cast<size_t>(width) * 4));
  }
  return MakePNG(width, height, 8, 6, lines);
}

std::string MakeInflatingPNG(uint32_t width, uint32_t height) {
  // The filter byte plus eight pixels to a byte: width 10 takes 1 + 17 / 8 = 3 bytes.
  const std::string row(1 + (width + 7) / 8, '\0');
  return kSignature + PNGChunk("IHDR", ihdr(width, height, 1, 0)) + PNGChunk("IDAT", deflateRows(row, height)) +
         PNGChunk("IEND", "");
}

std::string JPEGStart() {
  return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9", 22);
}

}  // namespace testsupport
