// Server-provided branding and method setting: once a portal server is
// known, the logo, the icon, the update manifest, the error translations and
// the access-method setting are fetched from its side port (8090), each on
// its own background task, and applied to the window.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/http.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "ui/app.h"
#include "ui/app_assets.h"
#include "ui/icon.h"

namespace ui {
namespace {

constexpr long kAssetTimeoutMs = 5000;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A file "exists" here only with content: an empty logo or icon left by an
// interrupted write is fetched again.
bool hasContent(const std::string& path) {
  auto size = platform::FileSize(path);
  return size && *size > 0;
}

std::string sideURL(const std::string& scheme, const std::string& server, const char* file) {
  return scheme + "://" + server + ":8090/" + file;
}

// Decodes one UTF-8 sequence at s[i]; -1 when the byte starts no valid one.
int32_t decodeRune(const std::string& s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  int n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || i + n > s.size()) return -1;
  int32_t r = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (int k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    return -1;
  }
  *len = static_cast<size_t>(n);
  return r;
}

// Characters that are not printed as they are in a quoted text: controls,
// spaces other than the blank, separators, format characters and private
// use.
bool isPrintableRune(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  static const std::pair<int32_t, int32_t> kHidden[] = {
      {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF}, {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (auto [lo, hi] : kHidden) {
    if (r >= lo && r <= hi) return false;
  }
  return true;
}

}  // namespace

// The "%q" form of a text: in double quotes, with the usual backslash
// escapes, printable characters (Chinese included) as they are, other
// characters as \uXXXX, bytes that are no UTF-8 as \xXX.
std::string QuoteText(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = decodeRune(s, i, &len);
    if (r < 0) {
      out += common::Sprintf("\\x%02x", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintableRune(r)) {
      out.append(s, i, len);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += common::Sprintf("\\x%02x", static_cast<unsigned>(r));
          } else if (r <= 0xFFFF) {
            out += common::Sprintf("\\u%04x", static_cast<unsigned>(r));
          } else {
            out += common::Sprintf("\\U%08x", static_cast<unsigned>(r));
          }
      }
    }
    i += len;
  }
  return out + "\"";
}

// The value of "auth_type" in setting.json: the key without regard to
// letter case, null or missing as empty text. The whole body must be one
// JSON value.
common::Result<std::string> ParseAuthTypeSetting(std::string_view body) {
  using R = common::Result<std::string>;
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::ordered_json::exception& e) {
    return R::Err(e.what());
  }
  std::string value;
  if (j.is_null()) return R::Ok(value);
  if (!j.is_object()) return R::Err(std::string("cannot read ") + j.type_name() + " as the setting");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (common::ToLowerASCII(it.key()) != "auth_type") continue;
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) {
      return R::Err(std::string("auth_type is ") + it.value().type_name() + ", not a string");
    }
    value = it.value().get<std::string>();
  }
  return R::Ok(value);
}

void App::downloadAssets(const std::string& scheme, const std::string& server, int64_t port) {
  // Once per run, even when two portal settings are applied at once.
  if (assetsDownloaded.exchange(true)) return;
  std::thread([this, scheme, server, port] { downloadLogo(scheme, server, port); }).detach();
  std::thread([this, scheme, server, port] { downloadAppIcon(scheme, server, port); }).detach();
  std::thread([this, scheme, server, port] { checkForUpdate(scheme, server, port); }).detach();
  auth::AuthModule* module = authModule.get();
  std::thread([module, server] { module->FetchErrorMessages(server); }).detach();
  std::thread([this, scheme, server, port] { fetchAuthTypeSetting(scheme, server, port); }).detach();
}

void App::maybeApplyLogo() {
  std::string path = platform::JoinPath({AppDataDir(), "logo.png"});
  if (hasContent(path)) rebuildTitleBar(path);
}

void App::rebuildTitleBar(const std::string& path) {
  auto bytes = platform::ReadFile(path);
  if (!bytes) {
    say("[Logo] 加载失败: " + bytes.error() + "\n");
    return;
  }
  std::string name = path.substr(path.find_last_of(platform::kIsWindows ? "/\\" : "/") + 1);
  // Decoded here, so a file that is no picture keeps the old title bar.
  auto image = DecodeImage(name, *bytes);
  if (!image) {
    say("[Logo] 加载失败: " + image.error() + "\n");
    return;
  }
  TitleBar tb;
  tb.logo = std::move(*image);
  setTitleBar(std::move(tb));
  say("[Logo] 已更新标题栏\n");
}

void App::downloadLogo(const std::string& scheme, const std::string& server, int64_t) {
  const std::string path = platform::JoinPath({AppDataDir(), "logo.png"});
  // Fetched once: never again while the file is there.
  if (hasContent(path)) return;
  const std::string url = sideURL(scheme, server, "logo.png");
  say("[Logo] 尝试下载: " + url + "\n");
  auto resp = auth::http::newOneShotClient(kAssetTimeoutMs).Get(url);
  if (!resp) {
    say("[Logo] 下载失败: " + resp.error() + "\n");
    return;
  }
  if (resp->status != 200 || resp->body.empty()) return;
  (void)platform::MakeDirs(AppDataDir(), 0755);
  // Whole or not at all: a half-written logo would count as present forever.
  (void)platform::WriteFileAtomic(path, resp->body, 0644);
  say("[Logo] 已下载（将在下次操作时应用）\n");
}

void App::downloadAppIcon(const std::string& scheme, const std::string& server, int64_t) {
  const std::string url = sideURL(scheme, server, "icon.png");
  const std::string path = platform::JoinPath({AppDataDir(), "icon.png"});
  if (hasContent(path)) return;
  say("[Icon] 尝试下载: " + url + "\n");
  auto resp = auth::http::newOneShotClient(kAssetTimeoutMs).Get(url);
  if (!resp) {
    say("[Icon] 下载失败: " + resp.error() + "\n");
    return;
  }
  if (resp->status != 200 || resp->body.empty()) return;
  InstallIconFile();
  (void)platform::WriteFileAtomic(path, resp->body, 0644);
  setAppIcon(Resource{"server_icon.png", resp->body});
  setWindowIcon(Resource{"server_icon.png", resp->body});
  say("[Icon] 已更新\n");
}

void App::fetchAuthTypeSetting(const std::string& scheme, const std::string& server, int64_t) {
  const std::string url = sideURL(scheme, server, "setting.json");
  say("[Setting] 获取认证类型配置: " + url + "\n");
  auto resp = auth::http::newOneShotClient(kAssetTimeoutMs).Get(url);
  if (!resp) {
    say("[Setting] 获取失败(使用默认三个按钮): " + resp.error() + "\n");
    return;
  }
  if (resp->status != 200) {
    say("[Setting] HTTP " + std::to_string(resp->status) + ", 使用默认三个按钮\n");
    return;
  }
  if (resp->body.empty()) return;
  auto value = ParseAuthTypeSetting(resp->body);
  if (!value) {
    say("[Setting] 解析失败: " + value.error() + "\n");
    return;
  }
  say("[Setting] auth_type=" + QuoteText(*value) + "\n");
  onUi([this, v = *value] { applyAuthTypeButtons(v); });
}

void App::applyAuthTypeButtons(const std::string& value) {
  const std::string v = common::ToLowerASCII(common::TrimSpace(value));
  if (v.empty()) return;
  std::vector<std::string> choices;
  if (common::Contains(v, "portal")) choices.push_back("Portal");
  if (common::Contains(v, "pppoe")) choices.push_back("PPPoE");
  if (common::Contains(v, "802.1x")) choices.push_back("802.1X");
  if (choices.empty()) return;
  const bool keep = std::find(choices.begin(), choices.end(), protocolRadio.selected) != choices.end();
  const std::string first = choices.front();
  protocolRadio.SetOptions(std::move(choices));
  // As a user's choice would: the change handler runs.
  if (!keep) protocolRadio.SetSelected(first);
}

}  // namespace ui
