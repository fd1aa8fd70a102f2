#include "config/defaults.h"

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace config {
namespace {

using R = common::Result<Defaults>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A decimal number of at most maxDigits digits without leading zeros ("0"
// itself allowed), no greater than max.
std::optional<int64_t> plainNumber(std::string_view s, size_t maxDigits, int64_t max) {
  if (s.empty() || s.size() > maxDigits || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

bool isIPv4(std::string_view s) {
  const auto parts = split(s, '.');
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    if (!plainNumber(p, 3, 255)) return false;
  }
  return true;
}

// A host name of letters, digits and hyphens (RFC 1123 labels). A name whose
// labels are all numbers reads as an IPv4 address, so it must be one.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  bool allNumeric = true;
  for (auto label : split(s, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLetter(c) && !isDigit(c) && c != '-') return false;
      if (!isDigit(c)) allNumeric = false;
    }
  }
  return !allNumeric || isIPv4(s);
}

// An IPv6 address in its text form: eight groups of one to four hex digits,
// at most one "::" standing for one or more groups of zeros, the last two
// groups possibly written as an IPv4 address. No zone ("%eth0").
bool isIPv6(std::string_view s) {
  if (s.size() < 2 || s.size() > 45) return false;
  const size_t gap = s.find("::");
  if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) return false;
  // The groups on either side of the gap (all of them when there is none).
  auto groups = [](std::string_view side, bool last, int& count) {
    if (side.empty()) return true;
    const auto parts = split(side, ':');
    for (size_t i = 0; i < parts.size(); ++i) {
      const auto g = parts[i];
      if (last && i + 1 == parts.size() && g.find('.') != std::string_view::npos) {
        if (!isIPv4(g)) return false;
        count += 2;
        continue;
      }
      if (g.empty() || g.size() > 4) return false;
      for (char c : g) {
        if (!isHex(c)) return false;
      }
      ++count;
    }
    return true;
  };
  int count = 0;
  if (gap == std::string_view::npos) return groups(s, true, count) && count == 8;
  return groups(s.substr(0, gap), false, count) && groups(s.substr(gap + 2), true, count) && count < 8;
}

// "host", "host:port", "[v6]" or "[v6]:port" -> the settings' server text.
std::optional<std::string> serverText(std::string_view v, std::string& why) {
  std::string_view host = v, port;
  bool bracketed = false;
  if (!v.empty() && v[0] == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) {
      why = "IPv6地址缺少 ']'";
      return std::nullopt;
    }
    host = v.substr(1, close - 1);
    bracketed = true;
    const std::string_view rest = v.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        why = "']' 之后只能是 ':端口'";
        return std::nullopt;
      }
      port = rest.substr(1);
      if (port.empty()) {
        why = "端口为空";
        return std::nullopt;
      }
    }
    if (!isIPv6(host)) {
      why = "不是有效的IPv6地址";
      return std::nullopt;
    }
  } else {
    const size_t colon = v.find(':');
    if (colon != std::string_view::npos && v.find(':', colon + 1) != std::string_view::npos) {
      why = "IPv6地址须写在方括号中";
      return std::nullopt;
    }
    if (colon != std::string_view::npos) {
      host = v.substr(0, colon);
      port = v.substr(colon + 1);
      if (port.empty()) {
        why = "端口为空";
        return std::nullopt;
      }
    }
    if (!isHostName(host)) {
      why = "不是有效的主机名或IPv4地址 (IPv6地址请写在方括号中)";
      return std::nullopt;
    }
  }
  if (!port.empty()) {
    const auto p = plainNumber(port, 5, 65535);
    if (!p || *p == 0) {
      why = "端口须为1到65535之间的数字";
      return std::nullopt;
    }
    // The window reads "[v6]:port" and "host:port" alike.
    return std::string(v);
  }
  // Without a port a bare IPv6 address is what the window takes.
  return std::string(bracketed ? host : v);
}

}  // namespace

common::Result<Defaults> ParseDefaults(std::string_view text) {
  if (text.size() > kMaxDefaultsBytes) {
    return R::Err("文件超过" + std::to_string(kMaxDefaultsBytes) + "字节");
  }
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Defaults d;
  int lineNo = 0;
  for (std::string_view line : split(text, '\n')) {
    ++lineNo;
    const auto fail = [&](const std::string& why) { return R::Err("第" + std::to_string(lineNo) + "行: " + why); };
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Control bytes mean this is not a text file of ours (a NUL, a stray
    // CR, an escape sequence); nothing in it is trusted.
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("含有控制字符");
    }
    line = trimBlanks(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("应为 键=值");
    const std::string_view key = trimBlanks(line.substr(0, eq));
    const std::string_view value = trimBlanks(line.substr(eq + 1));
    const auto flag = [&](std::optional<bool>& slot) -> std::optional<R> {
      if (slot) return fail("重复的键 " + std::string(key));
      if (value != "0" && value != "1") return fail(std::string(key) + " 的值须为0或1");
      slot = value == "1";
      return std::nullopt;
    };
    if (key == "server") {
      if (d.server) return fail("重复的键 server");
      std::string why;
      auto s = serverText(value, why);
      if (!s) return fail("server 的值无效: " + why);
      d.server = std::move(*s);
    } else if (key == "autostart") {
      if (auto err = flag(d.autoStart)) return *err;
    } else if (key == "autologin") {
      if (auto err = flag(d.autoLogin)) return *err;
    } else {
      return fail("未知的键 " + std::string(key.substr(0, 40)));
    }
  }
  return R::Ok(std::move(d));
}

common::Result<std::optional<Defaults>> ReadDefaultsFile(const std::string& path) {
  using F = common::Result<std::optional<Defaults>>;
  if (path.empty() || !platform::PathExists(path)) return F::Ok(std::nullopt);
  // The size first: a huge file (or a device) is never read into memory.
  const auto size = platform::FileSize(path);
  if (!size) return F::Err("无法读取文件大小");
  if (*size > kMaxDefaultsBytes) return F::Err("文件超过" + std::to_string(kMaxDefaultsBytes) + "字节");
  auto text = platform::ReadFile(path);
  if (!text) return F::Err("读取失败: " + text.error());
  // ParseDefaults checks the size again: the file may have grown meanwhile.
  auto parsed = ParseDefaults(*text);
  if (!parsed) return F::Err(parsed.error());
  return F::Ok(std::move(*parsed));
}

void ApplyDefaults(const Defaults& d, Config& c) {
  if (d.server) c.ServerIPAddress = *d.server;
  if (d.autoStart) c.StartWithSystem = *d.autoStart ? 1 : 0;
  if (d.autoLogin) c.AutoLogin = *d.autoLogin ? 1 : 0;
}

std::string DefaultsPathBesideProgram() {
  const std::string exe = platform::ExecutablePath();
  if (exe.empty()) return {};
  return platform::JoinPath({platform::DirName(exe), kDefaultsFileName});
}

common::Result<Seeded> SeedSettingsFromDefaults(const ConfigManager& mgr, const std::string& defaultsPath) {
  using S = common::Result<Seeded>;
  // A settings file that cannot be read is still the user's: never replaced
  // by the machine's defaults.
  if (platform::PathExists(mgr.configFile())) return S::Ok(Seeded::kHadSettings);
  auto read = ReadDefaultsFile(defaultsPath);
  if (!read) return S::Err(read.error());
  if (!*read || (*read)->empty()) return S::Ok(Seeded::kNoDefaults);
  Config c = DefaultConfig();
  ApplyDefaults(**read, c);
  if (auto err = mgr.Save(c)) return S::Err(*err);
  return S::Ok(Seeded::kWritten);
}

}  // namespace config
