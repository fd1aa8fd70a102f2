// Draws the application icon and writes it as a PNG:
//   icongen resources/icon.png
// 64 x 64 pixels in exactly three colours: a transparent background, a blue
// disc of 55 pixels diameter centred on pixel (32, 32), and three white bars
// (columns 9 to 55; rows 18-22, 30-34 and 42-46). No smoothing, so no other
// colour appears. The output is committed; run this again only to change it.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
    return 2;
  }
  const int size = 64;
  const double centre = 32.0, radius = 27.5;
  const unsigned char blue[4] = {34, 95, 200, 255};
  const unsigned char white[4] = {255, 255, 255, 255};
  std::vector<unsigned char> rgba(size * size * 4, 0);  // transparent black
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const unsigned char* c = nullptr;
      double dx = x - centre, dy = y - centre;
      if (dx * dx + dy * dy <= radius * radius) c = blue;
      bool bar = x >= 9 && x <= 55 && ((y >= 18 && y <= 22) || (y >= 30 && y <= 34) || (y >= 42 && y <= 46));
      if (bar) c = white;
      if (c) {
        for (int k = 0; k < 4; ++k) rgba[(y * size + x) * 4 + k] = c[k];
      }
    }
  }
  stbi_write_png_compression_level = 9;
  if (!stbi_write_png(argv[1], size, size, 4, rgba.data(), size * 4)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
