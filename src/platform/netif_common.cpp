// Reading a network-class directory: Linux's own list of interfaces, and the
// fake ones tests lay out on every system.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/strings.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Paths are UTF-8 text here; std::filesystem is told so explicitly, or
// Windows would read them in the ANSI code page.
std::filesystem::path toPath(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

std::string fromPath(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

common::Result<std::vector<NetAdapter>> ReadNetClassDir(const std::string& dir) {
  using R = common::Result<std::vector<NetAdapter>>;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(toPath(dir), ec);
  if (ec) return R::Err("open " + dir + ": " + ErrorText(ec));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return R::Err("readdirent " + dir + ": " + ErrorText(ec));
    names.push_back(fromPath(it->path().filename()));
  }
  std::sort(names.begin(), names.end());

  std::vector<NetAdapter> out;
  for (const auto& name : names) {
    const std::string base = JoinPath({dir, name});
    NetAdapter a;
    a.name = name;
    a.ethernet = true;
    // An unreadable carrier (an interface that is down) counts as no link.
    auto carrier = ReadFile(JoinPath({base, "carrier"}));
    a.up = carrier && !carrier->empty() && (*carrier)[0] == '1';
    auto address = ReadFile(JoinPath({base, "address"}));
    if (address) a.mac = common::TrimSpace(*address);
    out.push_back(std::move(a));
  }
  return R::Ok(std::move(out));
}

}  // namespace platform
