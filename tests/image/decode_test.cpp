// The decoder of pictures from outside: what it accepts comes out as RGBA;
// what is no PNG, too large as a file or as a picture, cut short or
// corrupted is refused with its reason, and a picture over the pixel bound
// is refused from its header, before any of it is inflated.
#include "image/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "support/png_fixtures.h"

namespace image {
namespace {

using testsupport::MakePNG;
using testsupport::MakeRGBAPNG;

TEST(DecodePNG, EveryFormComesOutAsRGBA) {
  // RGBA as it is; 1-bit grey expanded to opaque black and white.
  const std::string rgba("\x10\x20\x30\x40\xff\x00\x00\xff\x00\xff\x00\x80\x01\x02\x03\x04", 16);
  auto a = DecodePNG("a.png", MakeRGBAPNG(2, 2, rgba));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->name, "a.png");
  EXPECT_EQ(a->width, 2);
  EXPECT_EQ(a->height, 2);
  EXPECT_EQ(std::string(a->rgba.begin(), a->rgba.end()), rgba);

  // One row of 3 pixels: white, black, white (bits 101, padded).
  auto g = DecodePNG("g.png", MakePNG(3, 1, 1, 0, std::string("\0\xa0", 2)));
  ASSERT_TRUE(g) << g.error();
  const std::string want("\xff\xff\xff\xff\x00\x00\x00\xff\xff\xff\xff\xff", 12);
  EXPECT_EQ(std::string(g->rgba.begin(), g->rgba.end()), want);
}

TEST(DecodePNG, RefusesWithItsReason) {
  const std::string good = MakeRGBAPNG(2, 2, std::string(16, '\x7f'));
  std::string badCRC = good;
  badCRC[8 + 4 + 4 + 13] ^= 1;  // IHDR's CRC
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"empty", "", "empty file"},
      {"JPEG", testsupport::JPEGStart(), "not a PNG"},
      {"signature only", good.substr(0, 8), "PNG without its header"},
      {"cut in the data", good.substr(0, good.size() - 20), "truncated"},
      {"IEND missing", good.substr(0, good.size() - 12), "truncated"},
      {"header CRC wrong", badCRC, "CRC"},
      {"30000 x 30000", MakePNG(30000, 30000, 1, 0, ""), "picture 30000 x 30000 over the bounds"},
      {"4097 wide", MakePNG(4097, 1, 1, 0, ""), "picture 4097 x 1 over the bounds"},
      {"4096 x 1025", MakePNG(4096, 1025, 1, 0, ""), "picture 4096 x 1025 over the bounds"},
      {"zero wide", MakePNG(0, 1, 1, 0, ""), "picture without pixels"},
      {"over a MiB", good + std::string(1024 * 1024, '\0'), "over the bound of 1048576"},
      // A text chunk claiming 2 GiB in a file of a few bytes: refused from
      // its length, before libpng would allocate what it claims.
      {"chunk longer than the file",
       good.substr(0, 33) + std::string("\x7f\xff\xff\xffzTXtk\0\0x\x9c", 13) + good.substr(good.size() - 12),
       "a chunk of 2147483647 bytes runs past the end"},
  };
  for (const Case& c : cases) {
    auto r = DecodePNG("x.png", c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(r.error().rfind("x.png: ", 0), 0u) << c.what << ": " << r.error();
  }
}

// A picture at the bounds decodes; the same data claiming more is refused
// before decoding, whatever the data would inflate to.
TEST(DecodePNG, PixelBoundsAreReadFromTheHeader) {
  auto atBound = DecodePNG("big.png", testsupport::MakeInflatingPNG(4096, 1024));
  ASSERT_TRUE(atBound) << atBound.error();
  EXPECT_EQ(atBound->rgba.size(), size_t{4096} * 1024 * 4);

  const std::string bomb = testsupport::MakeInflatingPNG(30000, 30000);
  ASSERT_LT(bomb.size(), 1024u * 1024) << "the fixture must pass the byte bound";
  EXPECT_EQ(CheckPNGHeader(bomb), "picture 30000 x 30000 over the bounds (4096 a side, 4194304 pixels)");

  // Bounds are the caller's: a tighter one refuses what the default takes.
  Limits tight;
  tight.maxSide = 64;
  EXPECT_TRUE(CheckPNGHeader(testsupport::MakeInflatingPNG(65, 1), tight));
  EXPECT_FALSE(CheckPNGHeader(testsupport::MakeInflatingPNG(64, 64), tight));
}

}  // namespace
}  // namespace image
