// Helpers of the entry: font choice and extraction, the per-user data
// directory, the built-in icon and the settings deletion.
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG

#include <filesystem>
#include <set>
#include <tuple>

#include "build_config.h"
#include "config/config.h"
#include "image/decode.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/fonts.h"
#include "ui/fonts_embed.h"
#include "ui/icon.h"

namespace ui {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory tree of its own and an environment pointed into it, since the
// helpers take their paths from environment variables rather than from arguments. A test changes
// variables through env, so that its settings don't reach the next test.
class EntryHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "tmp");
    // The temporary directory of the code under test (TMPDIR on Linux,
    // TMP/TEMP on Windows).
    for (const char* n : {"TMPDIR", "TMP", "TEMP"}) env.set(n, tmp());
    // A font chosen on the machine running the tests, or its real Windows directory, would
    // otherwise decide what SetupFont picks.
    env.unset("ROZ_FONT");
    env.unset("WINDIR");
  }
  std::string tmp() const { return (root / "tmp").string(); }
  // Worked out afresh at each call from the temporary directory then in force, so it follows a
  // changed TMPDIR, TMP or TEMP.
  std::string fontCopy() const { return platform::JoinPath({platform::TempDir(), "tamrix_font.ttf"}); }

  testsupport::TempDir dir{"roz-entry-test"};
  // Must stay below dir, because members are initialised in declaration order and this one reads
  // dir. The char8_t copy makes the path be read as UTF-8 on each platform, not in the Windows
  // code page.
  const fs::path root = fs::path(std::u8string(dir.path().begin(), dir.path().end()));
  // Every variable a test changes gets its old value back afterwards.
  testsupport::ScopedEnv env;
};

TEST(BuiltinFonts, AreTheTwoTrueTypeFonts) {
  std::string_view droid = fonts::DroidSansFallback(), dejavu = fonts::DejaVuSans();
  EXPECT_EQ(droid.size(), 4033420u);
  // The length is given because the text starts with a zero byte; without it the string would be
  // empty.
  const std::string ttfMagic("\x00\x01\x00\x00", 4);
  EXPECT_EQ(droid.substr(0, 4), ttfMagic);
  EXPECT_EQ(dejavu.substr(0, 4), ttfMagic);
  EXPECT_GT(dejavu.size(), 100000u);
  EXPECT_NE(droid, dejavu);
}

TEST_F(EntryHelpers, BundledFontIsWrittenOnceAndOverwrittenOnlyWhenItsSizeDiffers) {
  std::string_view font = fonts::DroidSansFallback();
  std::string path = extractBundledFont();
  ASSERT_EQ(path, fontCopy());
  EXPECT_EQ(platform::FileSize(path), font.size());
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both fonts, about 4 MB each, on a
  // mismatch.
  EXPECT_TRUE(platform::ReadFile(path).value() == font);

  // A file of the same size is taken as it is (the content is not compared).
  ASSERT_FALSE(platform::WriteFile(path, std::string(font.size(), 'x'), 0644));
  EXPECT_EQ(extractBundledFont(), path);
  EXPECT_EQ(platform::ReadFile(path).value().substr(0, 8), "xxxxxxxx");

  // Another size is replaced by the font.
  ASSERT_FALSE(platform::WriteFile(path, "truncated", 0644));
  EXPECT_EQ(extractBundledFont(), path);
  EXPECT_TRUE(platform::ReadFile(path).value() == font);
}

TEST_F(EntryHelpers, BundledFontThatCannotBeWrittenGivesEmptyText) {
  std::string missing = (root / "no-such-dir").string();
  // The directory is never created, so the write has nowhere to go. Empty text is how the caller
  // learns of the failure.
  for (const char* n : {"TMPDIR", "TMP", "TEMP"}) env.set(n, missing);
  EXPECT_EQ(extractBundledFont(), "");
}

TEST_F(EntryHelpers, SetupFontLeavesAUserChoiceAlone) {
  env.set("ROZ_FONT", "/fonts/mine.ttf");
  SetupFont();
  EXPECT_EQ(platform::Getenv("ROZ_FONT"), "/fonts/mine.ttf");
  EXPECT_FALSE(platform::PathExists(fontCopy())) << "no font may be extracted";
}

TEST_F(EntryHelpers, SetupFontPrefersAWindowsFontThenTheBundledOne) {
  // No Windows font directory here: the built-in font is extracted and used.
  if (!platform::kIsWindows) {
    env.set("ROZ_FONT", "");  // empty counts as unset
    SetupFont();
    EXPECT_EQ(platform::Getenv("ROZ_FONT"), fontCopy());
    EXPECT_EQ(platform::FileSize(fontCopy()), fonts::DroidSansFallback().size());
    // The copy has to go before the second half, whose last check takes a file here as proof of a
    // new extraction.
    ASSERT_FALSE(platform::RemoveFile(fontCopy()));
  }
  // A Windows font directory with a candidate: that one, nothing extracted.
  std::string windir = (root / "win").string();
  ASSERT_FALSE(platform::MakeDirs(platform::JoinPath({windir, "Fonts"}), 0755));
  // One byte is enough: the choice goes by the file's name, and the content is not checked to be a
  // font.
  ASSERT_FALSE(platform::WriteFile(platform::JoinPath({windir, "Fonts", "simhei.ttf"}), "f", 0644));
  env.set("WINDIR", windir);
  env.unset("ROZ_FONT");
  SetupFont();
  EXPECT_EQ(platform::Getenv("ROZ_FONT"), platform::JoinPath({windir, "Fonts", "simhei.ttf"}));
  EXPECT_FALSE(platform::PathExists(fontCopy()));
}

// Rows two to five each add a font that ranks above those already present, so the expected answer
// moves each time: with all four there, msyh.ttc wins. A font outside the list, such as arial.ttf,
// counts as none.
TEST_F(EntryHelpers, WindowsFontsAreTriedInTheirOrder) {
  std::string windir = (root / "win").string();
  std::string fontsDir = platform::JoinPath({windir, "Fonts"});
  ASSERT_FALSE(platform::MakeDirs(fontsDir, 0755));
  env.set("WINDIR", windir);
  struct Case {
    std::vector<std::string> present;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"simhei.ttf"}, "simhei.ttf"},
      {{"simhei.ttf", "simsun.ttc"}, "simsun.ttc"},
      {{"simhei.ttf", "simsun.ttc", "msyhbd.ttc"}, "msyhbd.ttc"},
      {{"simhei.ttf", "simsun.ttc", "msyhbd.ttc", "msyh.ttc"}, "msyh.ttc"},
      {{"arial.ttf"}, ""},
  };
  for (const auto& c : cases) {
    // Fonts left from the row before would win: the arial.ttf row would find msyh.ttc instead of
    // nothing.
    fs::remove_all(fontsDir);
    ASSERT_FALSE(platform::MakeDirs(fontsDir, 0755));
    for (const auto& f : c.present) ASSERT_FALSE(platform::WriteFile(platform::JoinPath({fontsDir, f}), "f", 0644));
    EXPECT_EQ(findWindowsCJKFont(), c.want.empty() ? "" : platform::JoinPath({fontsDir, c.want}));
  }
}

TEST_F(EntryHelpers, AppDataDirFollowsAppDataThenTheProfile) {
  const std::string a = (root / "roaming").string(), p = (root / "profile").string();
  env.set("APPDATA", a);
  env.set("USERPROFILE", p);
  EXPECT_EQ(AppDataDir(), platform::JoinPath({a, "rozivoveru"}));
  // Set but empty is treated like unset, which moves the choice on to the profile.
  env.set("APPDATA", "");
  EXPECT_EQ(AppDataDir(), platform::JoinPath({p, "AppData", "Roaming", "rozivoveru"}));
  if (!platform::kIsWindows) {
    // Neither set: the XDG data directory, an absolute path.
    env.set("USERPROFILE", "");
    env.set("XDG_DATA_HOME", (root / "data").string());
    EXPECT_EQ(AppDataDir(), platform::JoinPath({(root / "data").string(), "rozivoveru"}));
    env.unset("XDG_DATA_HOME");
    env.set("HOME", (root / "home").string());
    EXPECT_EQ(AppDataDir(), platform::JoinPath({(root / "home").string(), ".local", "share", "rozivoveru"}));
  }
}

TEST_F(EntryHelpers, InstallIconFileWritesTheBuiltinIcon) {
  // Neither a nor b exists yet, so the helper has to create the whole chain of directories.
  env.set("APPDATA", (root / "a" / "b").string());
  std::string path = InstallIconFile();
  EXPECT_EQ(path, platform::JoinPath({(root / "a" / "b").string(), "rozivoveru", "icon.png"}));
  EXPECT_TRUE(platform::ReadFile(path).value() == BuiltinIconPNG());
  // An icon already in place doesn't keep the built-in one from being written.
  ASSERT_FALSE(platform::WriteFile(path, "a server icon that is much longer than nothing", 0644));
  EXPECT_EQ(InstallIconFile(), path);
  EXPECT_TRUE(platform::ReadFile(path).value() == BuiltinIconPNG());
  // An unwritable place: the path is still returned, nothing else happens.
  std::string blocker = (root / "blocker").string();
  ASSERT_FALSE(platform::WriteFile(blocker, "x", 0644));
  // A regular file stands where a directory is needed, which fails even for root, whom permission
  // bits would not stop.
  env.set("APPDATA", blocker);
  EXPECT_EQ(InstallIconFile(), platform::JoinPath({blocker, "rozivoveru", "icon.png"}));
  EXPECT_EQ(platform::ReadFile(blocker).value(), "x");
}

TEST(BuiltinIcon, IsA64By64DiscWithThreeBarsInExactlyThreeColours) {
  std::string_view png = BuiltinIconPNG();
  ASSERT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // IHDR's colour type (the byte after width, height and bit depth): 6 is RGBA.
  ASSERT_GT(png.size(), 25u);
  // Offset 25 is 8 bytes of signature, 4 of chunk length, 4 of chunk type, 4 each of width and
  // height, and 1 of bit depth.
  EXPECT_EQ(png[25], 6) << "an RGBA image";
  auto img = image::DecodePNG("icon.png", png);
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(img->width, 64);
  EXPECT_EQ(img->height, 64);
  const unsigned char* px = img->rgba.data();
  using RGBA = std::tuple<int, int, int, int>;
  const RGBA clear{0, 0, 0, 0}, blue{34, 95, 200, 255}, white{255, 255, 255, 255};
  std::set<RGBA> colours;
  // Mismatches are counted, so a changed icon gives one failure rather than up to 4096.
  int wrong = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const unsigned char* p = px + (y * 64 + x) * 4;
      RGBA got{p[0], p[1], p[2], p[3]};
      colours.insert(got);
      // Disc of 55 pixels across centred on pixel 32; bars over columns
      // 9 to 55 on rows 18-22, 30-34 and 42-46.
      bool bar = x >= 9 && x <= 55 && ((y >= 18 && y <= 22) || (y >= 30 && y <= 34) || (y >= 42 && y <= 46));
      // On row 32 this holds for columns 5 to 59, which are the 55 pixels. On row 18 the squared
      // distance across may reach 560.25, so 23 columns either side fit (529) and 24 do not (576):
      // the bar's ends, 9 and 55, just touch the rim.
      bool disc = (x - 32) * (x - 32) + (y - 32) * (y - 32) <= 27.5 * 27.5;
      // The bar is tested first because its pixels lie inside the disc too and would otherwise be
      // expected blue.
      RGBA want = bar ? white : disc ? blue : clear;
      if (got != want) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
  // On a failure this names the stray colours, such as blended tones from a smoothed edge.
  EXPECT_EQ(colours, (std::set<RGBA>{clear, blue, white}));
}

TEST_F(EntryHelpers, DeleteConfigRemovesTheSavedSettings) {
  env.set("LOCALAPPDATA", (root / "local").string());
  config::ConfigManager m = config::NewConfigManager(build::kConfigKey);
  ASSERT_FALSE(m.Save(config::DefaultConfig()));
  // Takes no manager or path, so it has to arrive at the same file as m by itself.
  config::DeleteSavedConfig();
  EXPECT_FALSE(platform::PathExists(m.configFile()));
  config::DeleteSavedConfig();  // nothing there: no complaint
  EXPECT_FALSE(platform::PathExists(m.configFile()));
}

}  // namespace
}  // namespace ui
