// Path joining and cleaning, the same rules on every platform apart from the
// separator and Windows volume names.
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

// Outside Windows a backslash is an ordinary character in a file name.
bool isSep(char c) { return c == '/' || (kIsWindows && c == '\\'); }

// Length of a Windows volume name at the start: "C:" or "\\host\share".
size_t volumeLength(std::string_view p) {
  if (!kIsWindows) return 0;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return 2;
  // A dot after the two separators marks a device path such as \\.\pipe, which has no host and
  // share.
  if (p.size() >= 5 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    size_t i = 2;
    while (i < p.size() && !isSep(p[i])) ++i;  // host
    // A host without a share is no volume, so the text is cleaned as a plain rooted path.
    if (i >= p.size()) return 0;
    ++i;
    if (i >= p.size() || isSep(p[i])) return 0;
    while (i < p.size() && !isSep(p[i])) ++i;  // share
    return i;
  }
  return 0;
}

}  // namespace

// Works on the text alone, without looking at the disk. The volume is set aside first so that ".."
// can never remove it; the other parts go on a stack that ".." pops. "a/./b/../../../c" pops b and
// a, keeps one ".." and gives "../c".
std::string CleanPath(std::string_view path) {
  size_t vol = volumeLength(path);
  std::string volume(path.substr(0, vol));
  if (kIsWindows) {
    for (char& c : volume) {
      if (c == '/') c = '\\';
    }
  }
  std::string_view rest = path.substr(vol);
  bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        // Above a root there is nothing, so the ".." is dropped: "/../a" becomes "/a".
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // cannot go above a relative start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out.push_back(kPathSeparator);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(kPathSeparator);
    out.append(parts[k]);
  }
  // Everything cancelled out, as in "a/..", or the path was empty.
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped before a separator is added, so "" and "a" give "a" and not a rooted
// "/a". With no part left the result is empty, where CleanPath would give ".".
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back(kPathSeparator);
    joined.append(p);
    any = true;
  }
  if (!any) return std::string();
  return CleanPath(joined);
}

}  // namespace platform

namespace platform {

namespace {
constexpr std::string_view kSeparators = kIsWindows ? std::string_view("/\\") : std::string_view("/");
}  // namespace

// A path that ends in a separator has an empty base name, since nothing is cleaned first.
std::string BaseName(std::string_view path) {
  size_t cut = path.find_last_of(kSeparators);
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string DirName(std::string_view path) {
  size_t cut = path.find_last_of(kSeparators);
  if (cut == std::string_view::npos) return std::string();
  // A separator at the very start is kept as the root: "/a" gives "/", while "a/b" gives "a".
  return std::string(path.substr(0, cut == 0 ? 1 : cut));
}

}  // namespace platform
