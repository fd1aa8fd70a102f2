// Server branding and the method setting, the parts that need no server:
// narrowing the access-method choices, the stored logo in the title bar, the
// setting document and the quoting of its value.
#include <gmock/gmock.h>

#include "portal_app_fixture.h"
#include "ui/app_assets.h"
#include "ui/icon.h"

namespace {

using portaltest::PortalAppTest;
using portaltest::StdoutTap;
using testing::ElementsAre;
using testing::StartsWith;

using Choices = std::vector<std::string>;

// Each case starts from a new app, applies one value and checks the offered list, the selection
// and the handler. Names match in any letter case, and the offered order is the fixed one, not the
// value's: " 802.1x|PPPOE " gives PPPoE, then 802.1X. A value that names no known method, such as
// "wifi" or "802.1", leaves all three choices.
TEST_F(PortalAppTest, AuthTypeNarrowsTheChoices) {
  struct Case {
    std::string value;
    std::string selectedBefore;
    Choices offered;
    // The earlier selection if it is still offered, otherwise the first one offered.
    std::string selectedAfter;
  };
  const Choices all = {"Portal", "PPPoE", "802.1X"};
  const Case cases[] = {
      {"", "Portal", all, "Portal"},
      {"  \t ", "PPPoE", all, "PPPoE"},
      {"portal", "Portal", {"Portal"}, "Portal"},
      {"portal", "802.1X", {"Portal"}, "Portal"},
      {"PPPoE", "Portal", {"PPPoE"}, "PPPoE"},
      {"802.1X,portal", "802.1X", {"Portal", "802.1X"}, "802.1X"},
      {"802.1X,portal", "Portal", {"Portal", "802.1X"}, "Portal"},
      {"802.1X,portal", "PPPoE", {"Portal", "802.1X"}, "Portal"},
      {" 802.1x|PPPOE ", "Portal", {"PPPoE", "802.1X"}, "PPPoE"},
      {"portal pppoe 802.1x", "PPPoE", all, "PPPoE"},
      {"wifi", "802.1X", all, "802.1X"},
      {"802.1", "Portal", all, "Portal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\" with " + c.selectedBefore);
    ui::App& app = makeApp();
    app.assetsDownloaded = true;
    // Selected before the handler is wrapped, so nothing this step triggers is counted.
    app.protocolRadio.SetSelected(c.selectedBefore);
    int handlerRuns = 0;
    // The wrapper still calls the app's own handler, because the server field check below depends
    // on its effect.
    auto handler = app.protocolRadio.onChanged;
    app.protocolRadio.onChanged = [&](const std::string& v) {
      ++handlerRuns;
      handler(v);
    };

    app.applyAuthTypeButtons(c.value);

    EXPECT_EQ(app.protocolRadio.options, c.offered);
    EXPECT_EQ(app.protocolRadio.selected, c.selectedAfter);
    // With "802.1X,portal", PPPoE must move to Portal and run the handler once; 802.1X stays and
    // must not run it.
    EXPECT_EQ(handlerRuns, c.selectedAfter == c.selectedBefore ? 0 : 1);
    // The handler's effect as a user's choice has it: the server field is
    // for the portal method only.
    EXPECT_EQ(app.serverEntry.enabled, c.selectedAfter == "Portal");
    // The wrapper refers to this iteration's locals, so it is taken off before they go out of
    // scope.
    app.protocolRadio.onChanged = handler;
  }
}

// A missing key, a null value and a null document all succeed with an empty value; a wrong type is
// an error that names the type found.
TEST(AuthTypeSetting, ReadsTheOneKey) {
  struct Case {
    std::string body;
    std::string value;  // expected value, or the error's start after "!"
  };
  const Case cases[] = {
      {R"({"auth_type":"PPPoE"})", "PPPoE"},
      {R"({"AUTH_TYPE":"portal","other":[1]})", "portal"},
      {R"({})", ""},
      {R"({"auth_type":null})", ""},
      {"null", ""},
      {R"( {"auth_type":"a"} )", "a"},
      {R"({"auth_type":5})", "!auth_type is number"},
      {R"({"auth_type":["portal"]})", "!auth_type is array"},
      {R"(["portal"])", "!cannot read array"},
      {R"({"auth_type":"a"} {"x":1})", "!"},
      {"{", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ui::ParseAuthTypeSetting(c.body);
    // A bare "!" leaves an empty prefix, so any error text passes.
    if (!c.value.empty() && c.value[0] == '!') {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), StartsWith(c.value.substr(1)));
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.value);
    }
  }
}

TEST(AuthTypeSetting, QuotesLikePercentQ) {
  EXPECT_EQ(ui::QuoteText(""), "\"\"");
  EXPECT_EQ(ui::QuoteText("802.1X,portal"), "\"802.1X,portal\"");
  EXPECT_EQ(ui::QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(ui::QuoteText("t\tn\nr\r\x01\x7f"), "\"t\\tn\\nr\\r\\x01\\x7f\"");
  EXPECT_EQ(ui::QuoteText("认证 portal"), "\"认证 portal\"");
  // The literal is split because "\xffa" would read as one hex escape. E4 B8 is a three-byte
  // character cut short, so each byte is escaped by itself.
  EXPECT_EQ(ui::QuoteText("\xff"
                          "a\xe4\xb8"),
            "\"\\xffa\\xe4\\xb8\"");
  // Valid UTF-8 but not printable: C2 A0 decodes to U+00A0 and is written with four digits.
  EXPECT_EQ(ui::QuoteText("\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf"), "\"\\u00a0\\u2028\\ufeff\"");
  // Above U+FFFF the escape takes a capital U and eight digits.
  EXPECT_EQ(ui::QuoteText("\xf3\xa0\x80\x81"), "\"\\U000e0001\"");
}

// The steps share one app and one path, each write replacing the file before it, so their order
// matters.
TEST_F(PortalAppTest, StoredLogoShowsInTheTitleBarOnlyWithContent) {
  ui::App& app = makeApp();
  app.assetsDownloaded = true;
  ASSERT_FALSE(platform::MakeDirs(ui::AppDataDir(), 0755));
  const std::string logo = platform::JoinPath({ui::AppDataDir(), "logo.png"});

  // No file, then an empty one: nothing happens.
  app.maybeApplyLogo();
  ASSERT_FALSE(platform::WriteFile(logo, "", 0644));
  {
    StdoutTap tap;
    app.maybeApplyLogo();
    EXPECT_EQ(tap.text(), "");
  }
  EXPECT_FALSE(app.titleBar.logo.has_value());
  EXPECT_EQ(app.titleBar.text, "上网认证");

  // A file that is no picture: the old title bar stays.
  ASSERT_FALSE(platform::WriteFile(logo, "definitely not a png", 0644));
  {
    StdoutTap tap;
    // The revision would reveal a rebuild that ended with the same text and no logo.
    const uint64_t rev = app.titleBarRevision;
    app.maybeApplyLogo();
    EXPECT_THAT(tap.text(), StartsWith("[Logo] 加载失败: "));
    EXPECT_EQ(app.titleBarRevision, rev);
    EXPECT_FALSE(app.titleBar.logo.has_value());
  }

  // The built-in icon stands in for a server logo.
  ASSERT_FALSE(platform::WriteFile(logo, std::string(ui::BuiltinIconPNG()), 0644));
  {
    StdoutTap tap;
    app.maybeApplyLogo();
    EXPECT_EQ(tap.text(), "[Logo] 已更新标题栏\n");
  }
  ASSERT_TRUE(app.titleBar.logo.has_value());
  EXPECT_EQ(app.titleBar.logo->width, 64);
  EXPECT_EQ(app.titleBar.logo->height, 64);
  EXPECT_EQ(app.titleBar.logo->name, "logo.png");
  // Four bytes a pixel: 64 * 64 * 4 = 16384.
  EXPECT_EQ(app.titleBar.logo->rgba.size(), 64u * 64u * 4u);
}

TEST_F(PortalAppTest, UnreadableLogoKeepsTheTitleBar) {
  ui::App& app = makeApp();
  StdoutTap tap;
  // Called directly, since maybeApplyLogo stays silent when there is no file; here the failed read
  // must be reported.
  app.rebuildTitleBar(platform::JoinPath({root_, "nowhere", "logo.png"}));
  EXPECT_THAT(tap.text(), StartsWith("[Logo] 加载失败: "));
  EXPECT_FALSE(app.titleBar.logo.has_value());
}

}  // namespace
