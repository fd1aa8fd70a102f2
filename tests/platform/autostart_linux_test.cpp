// Linux only: the autostart desktop entry, read back as a desktop reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "support/desktop_entry.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using testsupport::DesktopEntryKeys;
using testsupport::DesktopExecArguments;

// Switches the autostart entry on and off in a temporary directory and checks both the file
// written and how it is then classified: none, current or other. The entry's place follows from
// HOME and XDG_CONFIG_HOME, so a test must point them into the temporary directory before its
// first call. The fixture's tests work on real files, parsing the entry with the support helpers
// or writing one by hand to be judged. The last test needs no files and checks only the quoting of
// paths.
class Autostart : public testing::Test {
 protected:
  void SetUp() override { env_.save({"HOME", "XDG_CONFIG_HOME"}); }
  testsupport::TempDir dir_{"roz-autostart"};
  testsupport::ScopedEnv env_;
};

TEST_F(Autostart, TheEntryStartsTheProgramMinimizedAndGoesWhenUnticked) {
  // Where the entry goes: the XDG variable when set, else under the home.
  struct Case {
    // Null and "" are separate cases: unset and set but empty must both fall back to .config under
    // the home directory.
    const char* xdgConfigHome;  // null: unset
    std::string expectedDir;
  } cases[] = {
      {"xdg", dir_ / "xdg/autostart"},
      {nullptr, dir_ / "home/.config/autostart"},
      {"", dir_ / "home/.config/autostart"},
  };
  // Paths a launcher would split or read as something else if written bare.
  const std::string programs[] = {"/opt/roz/rozivoveru", "/opt/my apps/roz \"v2\"/$HOME/a\\b/100%/rozivoveru"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expectedDir);
    // Set in the XDG case as well, which shows that the XDG variable wins over the home directory.
    Setenv("HOME", dir_ / "home");
    if (c.xdgConfigHome) {
      // An empty string is passed on as it is; joined to dir_ it would name the temporary
      // directory and the fallback would go untested.
      Setenv("XDG_CONFIG_HOME", *c.xdgConfigHome ? dir_ / c.xdgConfigHome : std::string());
    } else {
      Unsetenv("XDG_CONFIG_HOME");
    }
    const std::string file = c.expectedDir + "/rozivoveru.desktop";
    for (const std::string& exe : programs) {
      SCOPED_TRACE(exe);
      // Holds on each pass because the previous one removed its entry; the last two cases even
      // share the same directory.
      EXPECT_EQ(StartWithSystemEntry(exe), StartEntry::kNone);
      ASSERT_EQ(SetStartWithSystem(true, exe), std::nullopt);
      auto text = ReadFile(file);
      ASSERT_TRUE(text.ok()) << text.error();
      const auto keys = DesktopEntryKeys(*text);
      EXPECT_EQ(keys.at("Type"), "Application");
      EXPECT_EQ(keys.at("Name"), "上网认证");
      EXPECT_EQ(keys.at("X-GNOME-Autostart-enabled"), "true");
      // Parsed back as a launcher would: spaces, quotes, $HOME, the backslash and the percent sign
      // must all stay inside one argument, followed by the flag.
      EXPECT_EQ(DesktopExecArguments(keys.at("Exec")), (std::vector<std::string>{exe, "--minimized"}));
      EXPECT_EQ(keys.count("Icon"), 0u) << "no icon is installed beside this program";
      EXPECT_EQ(StartWithSystemEntry(exe), StartEntry::kCurrent);
      // The file exists but starts a different path, which is told apart from having no entry at
      // all.
      EXPECT_EQ(StartWithSystemEntry("/usr/bin/rozivoveru"), StartEntry::kOther);

      ASSERT_EQ(SetStartWithSystem(false, exe), std::nullopt);
      EXPECT_FALSE(PathExists(file));
      EXPECT_EQ(StartWithSystemEntry(exe), StartEntry::kNone);
      // Removing what is not there is no error.
      EXPECT_EQ(SetStartWithSystem(false, exe), std::nullopt);
    }
  }
}

TEST_F(Autostart, TheInstalledIconIsNamedAndADirectoryMadeForItIsTheUsers) {
  Setenv("XDG_CONFIG_HOME", dir_ / "fresh/config");
  // The package's layout: the program in <prefix>/bin, its icon under
  // <prefix>/share/icons.
  const std::string exe = dir_ / "usr/bin/rozivoveru";
  const std::string icon = dir_ / "usr/share/icons/hicolor/64x64/apps/rozivoveru.png";
  ASSERT_EQ(MakeDirs(DirName(icon), 0755), std::nullopt);
  // Must exist before the entry is written, since the test above shows that without an icon file
  // no Icon key appears. Three bytes of text are enough, so the content is not checked.
  ASSERT_EQ(WriteFile(icon, "png", 0644), std::nullopt);
  ASSERT_EQ(SetStartWithSystem(true, exe), std::nullopt);
  auto text = ReadFile(dir_ / "fresh/config/autostart/rozivoveru.desktop");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(DesktopEntryKeys(*text).at("Icon"), icon);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "fresh/config/autostart").c_str(), &st), 0);
  // The mask drops the file type bits. With the common umask of 022 a directory requested as 0755
  // would stay 0755 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Autostart, OnlyTheCommandDecidesWhetherTheEntryIsCurrent) {
  Setenv("XDG_CONFIG_HOME", dir_.path());
  ASSERT_EQ(MakeDirs(dir_ / "autostart", 0700), std::nullopt);
  const std::string file = dir_ / "autostart/rozivoveru.desktop";
  // To be current, the Exec line must stand in the [Desktop Entry] group and hold both this
  // program and --minimized. The other rows break one condition each: old path, missing flag,
  // wrong group. An empty file is kOther, not kNone, because a file is there.
  struct Case {
    std::string text;
    StartEntry expected;
  } cases[] = {
      // Switched off in the desktop's settings: still ours, left as it is.
      {"[Desktop Entry]\nType=Application\nExec=/opt/roz/rozivoveru --minimized\nX-GNOME-Autostart-enabled=false\n",
       StartEntry::kCurrent},
      {"[Desktop Entry]\nExec=/old/place/rozivoveru --minimized\n", StartEntry::kOther},
      {"[Desktop Entry]\nExec=/opt/roz/rozivoveru\n", StartEntry::kOther},
      {"[Desktop Action x]\nExec=/opt/roz/rozivoveru --minimized\n", StartEntry::kOther},
      {"", StartEntry::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(WriteFile(file, c.text, 0644), std::nullopt);
    EXPECT_EQ(StartWithSystemEntry("/opt/roz/rozivoveru"), c.expected);
  }
}

TEST(DesktopExecArg, EveryPathComesBackAsOneArgument) {
  const std::string paths[] = {
      "/usr/bin/rozivoveru",  "/opt/my apps/roz", "/a\"b`c$d\\e", "/100%/x%f",
      "/tab\there/new\nline", "/a'b;c&d|e(f)*",   "/x=y#z~",
  };
  for (const std::string& p : paths) {
    // A round trip through quoting and parsing; a path split at a space or tab would come back as
    // several elements and fail.
    EXPECT_EQ(DesktopExecArguments(DesktopExecArg(p)), std::vector<std::string>{p}) << DesktopExecArg(p);
    EXPECT_EQ(DesktopExecArg(p).find('\n'), std::string::npos) << "the value must stay on its line";
  }
}

}  // namespace
}  // namespace platform
