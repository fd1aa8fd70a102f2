// Server-provided branding and method setting: once a portal server is
// known, the logo, the icon, the update manifest, the error translations and
// the access-method setting are fetched from its side port (8090), each on
// its own background task, and applied to the window.
#include <algorithm>
#include <cstdio>
#include <thread>

#include "common/console.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "image/decode.h"
#include "net/http.h"
#include "platform/platform.h"
#include "session/access_method.h"
#include "ui/app.h"
#include "ui/app_assets.h"
#include "ui/icon.h"

namespace ui {
namespace {

constexpr long kAssetTimeoutMs = 5000;

// A file "exists" here only with content: an empty logo or icon left by an
// interrupted write is fetched again.
bool hasContent(const std::string& path) {
  auto size = platform::FileSize(path);
  return size && *size > 0;
}

std::string sideURL(const std::string& scheme, const std::string& server, const char* file) {
  return scheme + "://" + common::JoinHostPort(server, 8090) + "/" + file;
}

// Characters that are not printed as they are in a quoted text: controls,
// spaces other than the blank, separators, format characters and private
// use.
bool isPrintableRune(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  static const std::pair<int32_t, int32_t> kHidden[] = {
      {0x00A0, 0x00A0}, {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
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
    const common::utf8::Rune rune = common::utf8::Decode(s, i);
    const size_t len = rune.valid() ? rune.len : 1;
    const int32_t r = static_cast<int32_t>(rune.cp);
    if (!rune.valid()) {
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

void App::downloadAssets(const std::string& scheme, const std::string& server, int64_t port) {
  // Once per run, even when two portal settings are applied at once.
  if (assetsDownloaded.exchange(true)) return;
  tasks_.Spawn([this, scheme, server, port] { downloadLogo(scheme, server, port); });
  tasks_.Spawn([this, scheme, server, port] { downloadAppIcon(scheme, server, port); });
  tasks_.Spawn([this, scheme, server, port] { checkForUpdate(scheme, server, port); });
  tasks_.Spawn([this, server] { authModule->FetchErrorMessages(server); });
  tasks_.Spawn([this, scheme, server, port] { fetchAuthTypeSetting(scheme, server, port); });
}

void App::maybeApplyLogo() {
  std::string path = platform::JoinPath({AppDataDir(), "logo.png"});
  if (hasContent(path)) rebuildTitleBar(path);
}

void App::rebuildTitleBar(const std::string& path) {
  // A file saved by an older client may be of any size: not read at all
  // when it is over the bound a picture may have.
  if (auto size = platform::FileSize(path); size && *size > image::Limits{}.maxBytes) {
    common::Out("[Logo] 加载失败: " + platform::BaseName(path) + ": file of " + std::to_string(*size) +
                " bytes over the bound of " + std::to_string(image::Limits{}.maxBytes) + "\n");
    return;
  }
  auto bytes = platform::ReadFile(path);
  if (!bytes) {
    common::Out("[Logo] 加载失败: " + bytes.error() + "\n");
    return;
  }
  const std::string name = platform::BaseName(path);
  // Decoded here with the checks a download gets, so a saved file that is
  // no acceptable picture keeps the old title bar (the built-in one).
  auto picture = image::DecodePNG(name, *bytes);
  if (!picture) {
    common::Out("[Logo] 加载失败: " + picture.error() + "\n");
    return;
  }
  TitleBar tb;
  tb.logo = std::move(*picture);
  setTitleBar(std::move(tb));
  common::Out("[Logo] 已更新标题栏\n");
}

void App::downloadLogo(const std::string& scheme, const std::string& server, int64_t) {
  const std::string path = platform::JoinPath({AppDataDir(), "logo.png"});
  // Fetched once: never again while the file is there.
  if (hasContent(path)) return;
  const std::string url = sideURL(scheme, server, "logo.png");
  common::Out("[Logo] 尝试下载: " + url + "\n");
  auto resp = net::newOneShotClient(kAssetTimeoutMs, net::kMaxImage).Get(url);
  if (!resp) {
    common::Out("[Logo] 下载失败: " + resp.error() + "\n");
    return;
  }
  if (resp->status != 200 || resp->body.empty()) return;
  // Decoded whole before it is saved: the saved logo is decoded again at
  // every start, so only a picture that passes every check may be kept.
  if (auto picture = image::DecodePNG("logo.png", resp->body); !picture) {
    common::Out("[Logo] 图片无效, 未保存: " + picture.error() + "\n");
    return;
  }
  (void)platform::MakeDirs(AppDataDir(), 0755);
  // Whole or not at all: a half-written logo would count as present forever.
  (void)platform::WriteFileAtomic(path, resp->body, 0644);
  common::Out("[Logo] 已下载（将在下次操作时应用）\n");
}

void App::downloadAppIcon(const std::string& scheme, const std::string& server, int64_t) {
  const std::string url = sideURL(scheme, server, "icon.png");
  const std::string path = platform::JoinPath({AppDataDir(), "icon.png"});
  if (hasContent(path)) return;
  common::Out("[Icon] 尝试下载: " + url + "\n");
  auto resp = net::newOneShotClient(kAssetTimeoutMs, net::kMaxImage).Get(url);
  if (!resp) {
    common::Out("[Icon] 下载失败: " + resp.error() + "\n");
    return;
  }
  if (resp->status != 200 || resp->body.empty()) return;
  if (auto picture = image::DecodePNG("icon.png", resp->body); !picture) {
    common::Out("[Icon] 图片无效, 未保存: " + picture.error() + "\n");
    return;
  }
  InstallIconFile();
  (void)platform::WriteFileAtomic(path, resp->body, 0644);
  setAppIcon(Resource{"server_icon.png", resp->body});
  setWindowIcon(Resource{"server_icon.png", resp->body});
  common::Out("[Icon] 已更新\n");
}

void App::fetchAuthTypeSetting(const std::string& scheme, const std::string& server, int64_t) {
  const std::string url = sideURL(scheme, server, "setting.json");
  common::Out("[Setting] 获取认证类型配置: " + url + "\n");
  auto resp = net::newOneShotClient(kAssetTimeoutMs, net::kMaxTextAnswer).Get(url);
  if (!resp) {
    common::Out("[Setting] 获取失败(使用默认三个按钮): " + resp.error() + "\n");
    return;
  }
  if (resp->status != 200) {
    common::Out("[Setting] HTTP " + std::to_string(resp->status) + ", 使用默认三个按钮\n");
    return;
  }
  if (resp->body.empty()) return;
  auto value = ParseAuthTypeSetting(resp->body);
  if (!value) {
    common::Out("[Setting] 解析失败: " + value.error() + "\n");
    return;
  }
  common::Out("[Setting] auth_type=" + QuoteText(*value) + "\n");
  onUi([this, v = *value] { applyAuthTypeButtons(v); });
}

void App::applyAuthTypeButtons(const std::string& value) {
  const std::string v = common::ToLowerASCII(common::TrimSpace(value));
  if (v.empty()) return;
  std::vector<std::string> choices;
  // The setting names the methods by their choices' texts in lower case.
  for (const session::AccessMethod& m : session::kAccessMethods) {
    if (common::Contains(v, common::ToLowerASCII(m.choice))) choices.emplace_back(m.choice);
  }
  if (choices.empty()) return;
  const bool keep = std::find(choices.begin(), choices.end(), protocolRadio.selected) != choices.end();
  const std::string first = choices.front();
  protocolRadio.SetOptions(std::move(choices));
  // As a user's choice would: the change handler runs.
  if (!keep) protocolRadio.SetSelected(first);
}

}  // namespace ui
