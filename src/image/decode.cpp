// libpng, from the distribution, rather than a single-header decoder: the
// pictures come from the network, and libpng gets its security fixes with
// the system's updates. libspng would serve as well; libpng is what every
// Debian and mingw build can take from the same source package.
#include "image/decode.h"

#include <png.h>

#include <cstring>
#include <string>

namespace image {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// libpng's state for one decode, freed on every way out. The error
// handler leaves libpng by longjmp back into readPixels; nothing with a
// destructor lives in the frames it skips.
struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view in;
  size_t pos = 0;
  std::string error;

  ~Reader() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void onError(png_structp png, png_const_charp msg) {
  static_cast<Reader*>(png_get_error_ptr(png))->error = msg ? msg : "libpng error";
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onRead(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->in.size() - r->pos) png_error(png, "truncated PNG");
  std::memcpy(out, r->in.data() + r->pos, n);
  r->pos += n;
}

// The decoding proper. The picture and the row table live in the caller's
// frame, so a longjmp back here leaves nothing half-made that is not freed.
bool readPixels(Reader& r, const Limits& limits, Image& img, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;

  // libpng's own bounds as well: the picture's sides, and what an ancillary
  // chunk (compressed text, colour profile) may inflate to.
  png_set_user_limits(r.png, limits.maxSide, limits.maxSide);
  png_set_chunk_malloc_max(r.png, limits.maxBytes);
  png_set_chunk_cache_max(r.png, 128);
  png_set_read_fn(r.png, &r, &onRead);

  png_read_info(r.png, r.info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(r.png, r.info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  if (w == 0 || h == 0 || w > limits.maxSide || h > limits.maxSide || uint64_t{w} * h > limits.maxPixels) {
    r.error = "picture " + std::to_string(w) + " x " + std::to_string(h) + " over the bounds";
    return false;
  }

  // Every form to 8-bit RGBA: palettes and small grey depths expanded,
  // transparency to alpha, 16 bits cut to 8, grey to RGB, opaque alpha
  // added where there is none.
  png_set_expand(r.png);
  png_set_strip_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  const size_t rowBytes = png_get_rowbytes(r.png, r.info);
  if (rowBytes != size_t{w} * 4) {
    r.error = "unexpected row size";
    return false;
  }

  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.rgba.assign(rowBytes * h, 0);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = img.rgba.data() + size_t{y} * rowBytes;
  png_read_image(r.png, rows.data());
  png_read_end(r.png, nullptr);
  return true;
}

}  // namespace

common::MaybeError CheckPNGHeader(std::string_view bytes, const Limits& limits) {
  if (bytes.empty()) return "empty file";
  if (bytes.size() > limits.maxBytes) {
    return "file of " + std::to_string(bytes.size()) + " bytes over the bound of " + std::to_string(limits.maxBytes);
  }
  if (bytes.size() < sizeof kSignature || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0) {
    return "not a PNG";
  }
  // The first chunk must be IHDR, 13 bytes: width and height come first.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 8 + 8 + 13 || bigEndian32(p + 8) != 13 || std::memcmp(p + 12, "IHDR", 4) != 0) {
    return "PNG without its header";
  }
  const uint32_t w = bigEndian32(p + 16), h = bigEndian32(p + 20);
  if (w == 0 || h == 0) return "picture without pixels";
  if (w > limits.maxSide || h > limits.maxSide || uint64_t{w} * h > limits.maxPixels) {
    return "picture " + std::to_string(w) + " x " + std::to_string(h) + " over the bounds (" +
           std::to_string(limits.maxSide) + " a side, " + std::to_string(limits.maxPixels) + " pixels)";
  }
  // libpng allocates a text or profile chunk at the length it claims before
  // reading a byte of it: 70 bytes claiming 2 GiB of zTXt cost 2 GiB. The
  // whole file is here, so every chunk must fit in what is left of it; then
  // no chunk buffer is larger than the file, which is already bounded.
  size_t at = 8;
  while (true) {
    if (bytes.size() - at < 12) return std::string("truncated PNG: it ends without IEND");
    const uint64_t len = bigEndian32(p + at);
    if (len > bytes.size() - at - 12) {
      return "truncated PNG: a chunk of " + std::to_string(len) + " bytes runs past the end of the file";
    }
    if (std::memcmp(p + at + 4, "IEND", 4) == 0) break;
    at += 12 + len;
  }
  return std::nullopt;
}

common::Result<Image> DecodePNG(const std::string& name, std::string_view bytes, const Limits& limits) {
  using R = common::Result<Image>;
  if (auto err = CheckPNGHeader(bytes, limits)) return R::Err(name + ": " + *err);

  Reader r;
  r.in = bytes;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, &onError, &onWarning);
  if (!r.png) return R::Err(name + ": cannot start libpng");
  r.info = png_create_info_struct(r.png);
  if (!r.info) return R::Err(name + ": cannot start libpng");

  Image img;
  img.name = name;
  std::vector<png_bytep> rows;
  if (!readPixels(r, limits, img, rows)) return R::Err(name + ": " + r.error);
  return R::Ok(std::move(img));
}

}  // namespace image
