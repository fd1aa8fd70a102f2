// The ImGui view without a window or GL: an ImGui context of its own, the
// real font atlas, and frames run into draw lists. Every character the
// window shows must be in the atlas when it is drawn, also characters that
// first arrive in a server's message; clicks reach App's operations.
#include <imgui/imgui.h>

#include <map>

#include "portal_app_fixture.h"
#include "ui/fonts_embed.h"
#include "ui/glyph_atlas.h"
#include "ui/theme.h"
#include "ui/view.h"

namespace {

using portaltest::PortalAppTest;

// The code points of a UTF-8 text.
std::vector<ImWchar> codepoints(const std::string& s) {
  std::vector<ImWchar> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x20 && cp < 0x10000) out.push_back(static_cast<ImWchar>(cp));
  }
  return out;
}

class ViewTest : public PortalAppTest {
 protected:
  void SetUp() override {
    PortalAppTest::SetUp();
    setEnv("ROZ_FONT", "");  // the embedded fonts
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(440, 520);
    ui::theme::Apply(ImGui::GetStyle());
    app_ = &makeApp();
    app_->assetsDownloaded = true;
    glyphs_ = std::make_unique<ui::GlyphAtlas>();
    view_ = std::make_unique<ui::View>(*app_, *glyphs_);
  }
  void TearDown() override {
    view_.reset();
    ImGui::DestroyContext(ctx_);
    PortalAppTest::TearDown();
  }

  void frame() {
    ui::RunFrame(
        *view_, *glyphs_, [] { ImGui::GetIO().DeltaTime = 1.0f / 60; }, [this] { ++rebuilds_; });
  }

  // Missing glyphs of a text in the font it is drawn with.
  std::string missing(const std::string& text, ImFont* font) {
    std::string out;
    for (ImWchar c : codepoints(text)) {
      if (c == ' ') continue;
      if (!font->FindGlyphNoFallback(c)) out += " U+" + std::to_string(c);
    }
    return out;
  }

  void expectDrawable(const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
      EXPECT_EQ(missing(t, glyphs_->body()), "") << "not in the atlas: " << t;
      bool drawn = false;
      for (const std::string& d : view_->drawnTexts()) drawn = drawn || d == t;
      EXPECT_TRUE(drawn) << "not drawn: " << t;
    }
  }

  // A click as a user makes it: move, press, release, one frame each.
  void click(const std::string& widget) {
    auto it = view_->rects().find(widget);
    ASSERT_NE(it, view_->rects().end()) << widget;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(it->second.x + it->second.w / 2, it->second.y + it->second.h / 2);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    frame();
  }

  ImGuiContext* ctx_ = nullptr;
  ui::App* app_ = nullptr;
  std::unique_ptr<ui::GlyphAtlas> glyphs_;
  std::unique_ptr<ui::View> view_;
  int rebuilds_ = 0;
};

const std::vector<std::string> kWindowTexts = {
    "服务器",   "认证服务器IP地址", "账号信息",  "用户名", "密  码", "密码",   "记住密码",
    "自动登录", "开机启动",         "上网方式:", "Portal", "PPPoE",  "802.1X", "登录",
    "注销",     "清除配置",         "状态",      "未连接", "V1.1.3"};

TEST_F(ViewTest, EveryTextOfTheWindowIsInTheAtlasWhenDrawn) {
  frame();
  expectDrawable(kWindowTexts);
  EXPECT_EQ(missing("上网认证", glyphs_->title()), "");
  // The rows come in their order; hidden ones are not drawn.
  std::vector<size_t> order;
  for (const std::string& t : kWindowTexts) {
    const auto& d = view_->drawnTexts();
    order.push_back(std::find(d.begin(), d.end(), t) - d.begin());
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  for (const char* hidden : {"流量: -- / --", "在线时长: --"}) {
    const auto& d = view_->drawnTexts();
    EXPECT_EQ(std::find(d.begin(), d.end(), hidden), d.end()) << hidden;
  }
  // Only what is drawn is loaded, not the whole CJK range.
  EXPECT_LT(glyphs_->body()->Glyphs.Size, 400);
}

TEST_F(ViewTest, NewCharactersFromTheServerAndTheUserAreAddedBeforeTheyShow) {
  frame();
  const int before = rebuilds_;
  const std::string message = "服务器返回：鑫淼犇龘，请联系管理员（E2901）";
  ASSERT_NE(missing(message, glyphs_->body()), "");  // never seen so far
  app_->OnStatus(message);
  app_->accountEntry.SetText("张三丰");
  app_->passwordEntry.SetText("密钥");
  frame();
  EXPECT_GT(rebuilds_, before);
  expectDrawable({message, "张三丰"});
  // The masked field draws stars, never its characters.
  EXPECT_EQ(missing("*", glyphs_->body()), "");

  // Dialogs: a form and an error with text nobody drew before.
  std::vector<ui::FormRow> rows(3);
  rows[0].label = "服务器";
  rows[0].entry.placeholder = "认证服务器地址 (如 10.0.0.1:1700)";
  rows[1].label = "端口 ";
  rows[1].entry.text = "80";
  rows[2].label = "AC ID";
  rows[2].entry.text = "1";
  app_->showForm("手动填写认证服务器", "确定", "取消", rows, {});
  frame();
  expectDrawable({"手动填写认证服务器", "确定", "取消", "认证服务器地址 (如 10.0.0.1:1700)", "端口 ", "AC ID"});
  app_->showError("保存配置失败: 磁盘已满");
  frame();
  expectDrawable({"Error", "保存配置失败: 磁盘已满", "OK"});
  EXPECT_TRUE(view_->rects().count("dialog.confirm"));
}

TEST_F(ViewTest, ClicksReachTheApp) {
  frame();
  // "登录" with an empty form: the first check answers in a dialog.
  click("login");
  ASSERT_EQ(app_->dialogs.size(), 1u);
  EXPECT_EQ(app_->dialogs[0].message, "请输入服务器地址");
  expectDrawable({"提示", "请输入服务器地址", "OK"});
  click("dialog.confirm");
  EXPECT_TRUE(app_->dialogs.empty());

  // A radio choice runs the change handler once.
  click("radio.PPPoE");
  EXPECT_EQ(app_->protocolRadio.selected, "PPPoE");
  EXPECT_FALSE(app_->serverEntry.enabled);

  // The check box writes into the settings record.
  click("savePwd");
  EXPECT_TRUE(app_->savePwdCheck.checked);
  {
    std::lock_guard<std::mutex> lock(app_->cfgMu);
    EXPECT_EQ(app_->cfg->SavePwd, 1);
  }

  // A disabled button does nothing.
  ASSERT_FALSE(app_->logoutBtn.enabled);
  click("logout");
  EXPECT_TRUE(app_->dialogs.empty());
  EXPECT_EQ(app_->statusLabel.text, "未连接");

  // "清除配置" asks first; "No" leaves everything.
  app_->accountEntry.SetText("keep");
  click("clear");
  ASSERT_EQ(app_->dialogs.size(), 1u);
  expectDrawable({"清除配置", "确定要清除所有已保存的配置信息吗？", "No", "Yes"});
  click("dialog.dismiss");
  EXPECT_TRUE(app_->dialogs.empty());
  EXPECT_EQ(app_->accountEntry.text, "keep");
}

TEST_F(ViewTest, EnterInThePasswordFieldPressesLogin) {
  // Keys as the GLFW backend maps them: Enter and the keypad's Enter.
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Enter] = 1;
  io.KeyMap[ImGuiKey_KeyPadEnter] = 2;
  auto press = [&](int key) {
    io.KeysDown[key] = true;
    frame();
    io.KeysDown[key] = false;
    frame();
  };
  struct Case {
    const char* field;
    int key;
    bool logsIn;
  } cases[] = {{"password", 1, true}, {"password", 2, true}, {"account", 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " key " + std::to_string(c.key));
    // Nothing listens on port 9: a login starts and fails soon after.
    app_->serverEntry.SetText("127.0.0.1:9");
    app_->accountEntry.SetText("demo");
    app_->passwordEntry.SetText("pw");
    frame();
    click(c.field);
    press(c.key);
    EXPECT_EQ(app_->statusLabel.text, c.logsIn ? "正在登录..." : "未连接");
    EXPECT_TRUE(app_->dialogs.empty());
    ASSERT_TRUE(ui::waitUntil([&] { return !app_->isLoggingIn.load(); }, std::chrono::seconds(30)));
    app_->setStatus("未连接", ui::kIdleGrey);
  }
}

TEST_F(ViewTest, LayoutCentresTheButtonsAndPutsTheVersionRight) {
  frame();
  const auto& r = view_->rects();
  for (const char* w :
       {"title", "server", "account", "password", "savePwd", "autoLogin", "startWithSystem", "radio.Portal",
        "radio.PPPoE", "radio.802.1X", "login", "logout", "clear", "status.dot", "status", "footer"}) {
    ASSERT_TRUE(r.count(w)) << w;
  }
  // The three boxes side by side, within the window.
  EXPECT_EQ(r.at("autoLogin").y, r.at("savePwd").y);
  EXPECT_EQ(r.at("startWithSystem").y, r.at("savePwd").y);
  EXPECT_LT(r.at("savePwd").x + r.at("savePwd").w, r.at("autoLogin").x);
  EXPECT_LT(r.at("autoLogin").x + r.at("autoLogin").w, r.at("startWithSystem").x);
  EXPECT_LE(r.at("startWithSystem").x + r.at("startWithSystem").w, 440 - ImGui::GetStyle().WindowPadding.x);
  const float left = r.at("login").x, right = r.at("clear").x + r.at("clear").w;
  EXPECT_NEAR((left + right) / 2, 220, 2);
  const float titleMid = r.at("title").x + r.at("title").w / 2;
  EXPECT_NEAR(titleMid, 220, 2);
  EXPECT_NEAR(r.at("footer").x + r.at("footer").w, 440 - ImGui::GetStyle().WindowPadding.x, 2);
  EXPECT_EQ(r.at("status.dot").w, 16);
  // Top to bottom in the order of the rows.
  EXPECT_LT(r.at("title").y, r.at("server").y);
  EXPECT_LT(r.at("server").y, r.at("account").y);
  EXPECT_LT(r.at("account").y, r.at("password").y);
  EXPECT_LT(r.at("password").y, r.at("savePwd").y);
  EXPECT_LT(r.at("savePwd").y, r.at("radio.Portal").y);
  EXPECT_LT(r.at("radio.Portal").y, r.at("login").y);
  EXPECT_LT(r.at("login").y, r.at("status.dot").y);
  EXPECT_LT(r.at("status.dot").y, r.at("footer").y);
  EXPECT_LE(r.at("footer").y + r.at("footer").h, 520);
}

// On a display at twice the pixel density the window is laid out at twice
// the size: every widget sits where it did, times two, and the fonts are
// made at twice their size from the same characters, not stretched.
TEST_F(ViewTest, AtTwiceTheScaleEverythingIsTwiceAsLargeFromTheSameGlyphs) {
  frame();
  const std::map<std::string, ui::WidgetRect> one = view_->rects();
  const int glyphs = glyphs_->body()->Glyphs.Size;
  const float body = glyphs_->body()->FontSize, title = glyphs_->title()->FontSize;
  ASSERT_GT(glyphs, 0);

  ImGuiIO& io = ImGui::GetIO();
  ImGui::GetStyle() = ImGuiStyle();
  ui::theme::Apply(ImGui::GetStyle(), 2.0f);
  io.DisplaySize = ImVec2(880, 1040);
  glyphs_->setScale(2.0f);
  EXPECT_TRUE(glyphs_->stale()) << "a new scale needs new glyphs";
  view_->scale = 2.0f;
  const int rebuildsBefore = rebuilds_;
  frame();
  frame();
  EXPECT_EQ(rebuilds_, rebuildsBefore + 1);
  EXPECT_FLOAT_EQ(glyphs_->body()->FontSize, 2 * body);
  EXPECT_FLOAT_EQ(glyphs_->title()->FontSize, 2 * title);
  EXPECT_EQ(glyphs_->body()->Glyphs.Size, glyphs) << "the same characters, no others";
  EXPECT_FLOAT_EQ(ImGui::GetStyle().FramePadding.y, 2 * ui::theme::kPadding);

  const auto& two = view_->rects();
  EXPECT_EQ(two.size(), one.size());
  for (const auto& [name, r] : one) {
    ASSERT_TRUE(two.count(name)) << name;
    const ui::WidgetRect& d = two.at(name);
    // Within a few pixels: ImGui rounds the style's sizes and positions.
    EXPECT_NEAR(d.x, 2 * r.x, 4) << name;
    EXPECT_NEAR(d.y, 2 * r.y, 6) << name;
    EXPECT_NEAR(d.w, 2 * r.w, 4) << name;
    EXPECT_NEAR(d.h, 2 * r.h, 4) << name;
  }
}

TEST_F(ViewTest, LogoReplacesTheTitleInAContainBox) {
  ui::Image img;
  img.name = "logo.png";
  img.width = 400;
  img.height = 50;
  img.rgba.assign(400 * 50 * 4, 255);
  ui::TitleBar tb;
  tb.logo = img;
  app_->setTitleBar(tb);
  view_->logoTexture = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1));
  frame();
  const auto& r = view_->rects();
  ASSERT_TRUE(r.count("title.logo"));
  EXPECT_FALSE(r.count("title"));
  EXPECT_EQ(r.at("title.logo").w, ui::TitleBar::kMinWidth);
  EXPECT_EQ(r.at("title.logo").h, ui::TitleBar::kMinHeight);
  EXPECT_NEAR(r.at("title.logo").x + r.at("title.logo").w / 2, 220, 2);
  // The image itself: 260 wide, height by its aspect (260 / 8 = 32.5).
  bool found = false;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int i = 0; i < dd->CmdListsCount; ++i) {
    for (const ImDrawCmd& cmd : dd->CmdLists[i]->CmdBuffer) found = found || cmd.TextureId == view_->logoTexture;
  }
  EXPECT_TRUE(found);
}

TEST_F(ViewTest, RozFontNamesTheChineseFont) {
  // A readable font with Chinese glyphs, other than our own extracted copy,
  // is used; a file that is no font, a font without Chinese, or a copy of
  // the embedded font (same size) is not.
  const std::string droid(ui::fonts::DroidSansFallback());
  const std::string other = platform::JoinPath({root_, "other.ttf"});  // a different file of a CJK font
  ASSERT_FALSE(platform::WriteFile(other, droid + std::string(16, '\0'), 0644));
  const std::string copy = platform::JoinPath({root_, "tamrix_font.ttf"});
  ASSERT_FALSE(platform::WriteFile(copy, droid, 0644));
  const std::string junk = platform::JoinPath({root_, "junk.ttf"});
  ASSERT_FALSE(platform::WriteFile(junk, "not a font", 0644));
  const std::string latin = platform::JoinPath({root_, "latin.ttf"});
  ASSERT_FALSE(platform::WriteFile(latin, std::string(ui::fonts::DejaVuSans()), 0644));
  struct Case {
    std::string path, source;
  } cases[] = {{"", "embedded"},   {platform::JoinPath({root_, "missing.ttf"}), "embedded"},
               {junk, "embedded"}, {latin, "embedded"},
               {copy, "embedded"}, {other, other}};
  for (const auto& c : cases) {
    setEnv("ROZ_FONT", c.path);
    ui::GlyphAtlas g;
    EXPECT_EQ(g.cjkSource(), c.source) << c.path;
    // Whatever the source, Chinese and Latin text is drawable.
    g.note("上网认证 Portal");
    ImFontAtlas atlas;
    ASSERT_TRUE(g.build(&atlas));
    EXPECT_EQ(missing("上网认证Portal", g.body()), "") << c.path;
  }
}

TEST(CodePoints, RunsAreFoundAcrossWordBoundariesToTheLastCodePoint) {
  // The atlas's ranges come from next(): runs that start or end at a word's
  // edge, a run of one, and the last code point of the plane.
  ui::CodePoints set;
  for (uint32_t c : {0x3Fu, 0x40u, 0x41u, 0x7Fu, 0x4E3Fu, 0x4E40u, 0x9FA5u, 0xFFFFu}) set.add(c);
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t c = set.next(0, true); c < ui::CodePoints::kEnd; c = set.next(c, true)) {
    const uint32_t end = set.next(c, false);
    runs.push_back({c, end - 1});
    c = end;
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0x3F, 0x41}, {0x7F, 0x7F}, {0x4E3F, 0x4E40}, {0x9FA5, 0x9FA5}, {0xFFFF, 0xFFFF}};
  EXPECT_EQ(runs, expected);
  EXPECT_EQ(ui::CodePoints().next(0, true), ui::CodePoints::kEnd);
  EXPECT_EQ(ui::CodePoints().next(5, false), 5u);
}

TEST_F(ViewTest, TheAtlasHoldsTheNotedCharactersAndNotTheirNeighbours) {
  ui::GlyphAtlas g;
  g.note("丿乀龥");  // U+4E3F U+4E40 across a 64-bit word's edge, U+9FA5
  ImFontAtlas atlas;
  ASSERT_TRUE(g.build(&atlas));
  EXPECT_EQ(missing("丿乀龥 Portal", g.body()), "");
  for (ImWchar neighbour : {0x4E3E, 0x4E41, 0x9FA4}) {
    EXPECT_EQ(g.body()->FindGlyphNoFallback(neighbour), nullptr) << std::hex << neighbour;
  }
}

TEST_F(ViewTest, TheAtlasReadsTheFontBytesInPlaceAndNeverFreesThem) {
  // Copies of the 4 MB Chinese font at every build cost start-up time and
  // memory. The atlas must read the bytes where they are, and must not free
  // them when it is cleared or goes (AddressSanitizer reports a free of the
  // embedded bytes or of the bytes read from ROZ_FONT). Between builds the
  // font pages go back to the system: the next build must find the same
  // bytes, the embedded ones and those read from ROZ_FONT alike.
  const std::string droid(ui::fonts::DroidSansFallback());
  const std::string other = platform::JoinPath({root_, "other.ttf"});
  ASSERT_FALSE(platform::WriteFile(other, droid + std::string(16, '\0'), 0644));
  for (const std::string& font : {std::string(), other}) {
    setEnv("ROZ_FONT", font);
    ui::GlyphAtlas g;
    ImFontAtlas atlas;
    const std::string embeddedBefore(ui::fonts::DroidSansFallback());
    for (const char* text : {"上网认证", "注销成功"}) {  // the second build clears the first
      g.note(text);
      ASSERT_TRUE(g.build(&atlas));
      g.releaseFontPages();
      ASSERT_EQ(atlas.ConfigData.Size, 4);  // body and title, Latin and Chinese each
      for (const ImFontConfig& c : atlas.ConfigData) {
        EXPECT_FALSE(c.FontDataOwnedByAtlas);
        const bool latin = c.FontData == ui::fonts::DejaVuSans().data();
        const bool embedded = c.FontData == ui::fonts::DroidSansFallback().data();
        EXPECT_TRUE(latin || (font.empty() ? embedded : !embedded && c.FontDataSize == int(droid.size() + 16)))
            << "font " << (font.empty() ? "embedded" : font) << ": a copy of " << c.FontDataSize << " bytes";
      }
      EXPECT_EQ(missing(text, g.body()), "");
    }
    EXPECT_TRUE(ui::fonts::DroidSansFallback() == embeddedBefore);
  }
}

}  // namespace
