/*
 * Supplies the side port's files from one of two sources, chosen once by whether a directory was
 * given. Without one, the constructor prepares a fixed set in memory, drawing the two pictures
 * pixel by pixel and encoding them as PNG. With one, get reads the file from disk on each request,
 * after checking that the path stays inside the directory, so edits show without a restart.
 */
#include "side_files.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <stb/stb_image_write.h>

namespace portalserver {

namespace fs = std::filesystem;

namespace {

// The encoder hands its output to the callback, which appends it to out through the context
// pointer. rgba must hold w * h * 4 bytes, rows from top to bottom without gaps, hence the row
// step of w * 4.
std::string encodePng(int w, int h, const std::vector<unsigned char>& rgba) {
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, w, h, 4, rgba.data(), w * 4);
  return out;
}

// The length test comes first because the subtraction would wrap for a string shorter than the
// suffix.
bool endsWith(const std::string& s, const char* suffix) {
  std::string_view sv(suffix);
  return s.size() >= sv.size() && s.compare(s.size() - sv.size(), sv.size(), sv) == 0;
}

}  // namespace

// Goes by the last extension, in lower case only: "a.tar.gz" is gzip, while "A.PNG" falls through
// to the general binary type.
std::string ContentTypeFor(const std::string& path) {
  if (endsWith(path, ".json")) return "application/json";
  if (endsWith(path, ".png")) return "image/png";
  if (endsWith(path, ".html")) return "text/html; charset=utf-8";
  if (endsWith(path, ".txt")) return "text/plain; charset=utf-8";
  if (endsWith(path, ".zip")) return "application/zip";
  if (endsWith(path, ".gz")) return "application/gzip";
  return "application/octet-stream";
}

// A 260 x 64 banner: a blue band with a lighter stripe, enough for the
// window's title bar to show that a server logo arrived.
std::string MakeLogoPng() {
  const int w = 260, h = 64;
  std::vector<unsigned char> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      bool stripe = y > 26 && y < 38 && x > 20 && x < 240;
      // Red rises from 20 at the left edge to 79 at x = 259 (259 * 60 / 260 = 59), and green from
      // 90 to 153 down the rows, so both fit a byte.
      p[0] = stripe ? 240 : static_cast<unsigned char>(20 + x * 60 / w);
      p[1] = stripe ? 240 : static_cast<unsigned char>(90 + y);
      p[2] = stripe ? 250 : 200;
      p[3] = 255;
    }
  }
  return encodePng(w, h, px);
}

// A 64 x 64 green disc on a transparent ground.
std::string MakeIconPng() {
  const int s = 64;
  std::vector<unsigned char> px(static_cast<size_t>(s) * s * 4);
  for (int y = 0; y < s; y++) {
    for (int x = 0; x < s; x++) {
      unsigned char* p = &px[(static_cast<size_t>(y) * s + x) * 4];
      // The centre of pixels 0 to 63 is 31.5. With a radius of 30 the disc spans columns 2 to 61
      // at its widest, leaving two clear columns on each side.
      double d = std::hypot(x - 31.5, y - 31.5);
      p[0] = 30;
      p[1] = 170;
      p[2] = 80;
      p[3] = d < 30 ? 255 : 0;
    }
  }
  return encodePng(s, s, px);
}

SideFiles::SideFiles(std::string dir) : dir_(std::move(dir)) {
  if (dir_.empty()) {
    errorMsg_ =
        R"({"E2531":"用户不存在","E2532":"请求校验失败，请重试","E2533":"登录信息无效","E2534":"认证挑战已失效，请重试","E2535":"登录请求参数错误","E2901":"认证失败：账号或密码错误"})";
    logo_ = MakeLogoPng();
    icon_ = MakeIconPng();
    setting_ = R"({"auth_type":"portal,pppoe,802.1x"})";
  }
}

std::optional<SideFile> SideFiles::get(const std::string& path) const {
  if (dir_.empty()) {
    if (path == "/error_msg.json") return SideFile{errorMsg_, "application/json"};
    if (path == "/logo.png") return SideFile{logo_, "image/png"};
    if (path == "/icon.png") return SideFile{icon_, "image/png"};
    if (path == "/setting.json") return SideFile{setting_, "application/json"};
    return std::nullopt;
  }
  // Only plain names below the directory: no "..", no hidden parts, and the
  // resolved file must still lie inside it (a link pointing out is absent).
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
    return std::nullopt;
  // Normalising first settles harmless detours: "/a/../b.png" becomes "b.png", while "/../b.png"
  // keeps its ".." and is refused below. "//x" leaves an absolute path, which would replace the
  // root when joined.
  fs::path rel = fs::path(path.substr(1)).lexically_normal();
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == ".." || part.string().empty() || part.string()[0] == '.') return std::nullopt;
  }
  std::error_code ec;
  // Both sides are resolved through links before they are compared; otherwise a link in the path
  // of dir_ itself would make its own files look foreign.
  fs::path root = fs::canonical(dir_, ec);
  if (ec) return std::nullopt;
  fs::path full = fs::canonical(root / rel, ec);
  if (ec || !fs::is_regular_file(full, ec)) return std::nullopt;
  // Compares whole path parts, not characters, so /srv/files2 does not count as lying inside
  // /srv/files.
  auto [a, b] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (a != root.end()) return std::nullopt;
  std::ifstream in(full, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return SideFile{ss.str(), ContentTypeFor(path)};
}

}  // namespace portalserver
