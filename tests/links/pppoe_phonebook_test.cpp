// PPPoE helpers that need no tools: the dialer's error texts, the phonebook
// entry and files, the log, and the nmcli helpers.
#include <gtest/gtest.h>

#include <regex>

#include "links/link_fixtures.h"
#include "links/link_tools.h"
#include "links/pppoe.h"
#include "platform/platform.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// Within a line, 691 is looked for before 651, so "line with 651 and 691" gives the 691 text,
// while in "first 651\nthen 691" the earlier line settles it. Numbers match as bare substrings
// ("code 16910" holds 691), and output with no known number, such as 678, gives an empty string.
TEST(ExtractError, FirstMatchingLineAndTestDecide) {
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {
      {"Remote Access error 691 - access denied", "用户名或密码错误 (691)"},
      {"error 651: the modem reported an error", "无法连接服务器"},
      {"error 619", "无法连接服务器"},
      {"error 756 - already being dialed", "连接正在处理中"},
      {"line with 651 and 691", "用户名或密码错误 (691)"},
      {"first 651\nthen 691", "无法连接服务器"},
      {"  \n  nothing here\n756  ", "连接正在处理中"},
      {"code 16910", "用户名或密码错误 (691)"},
      {"Remote Access error 678", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(links::extractError(c.output), c.want) << c.output;
}

TEST(RemovePBKEntry, CutsTheSectionUpToTheNextHeader) {
  EXPECT_EQ(links::removePBKEntry("[a]\nX=1\n[b]\nY=2\n", "a"), "[b]\nY=2\n");
  EXPECT_EQ(links::removePBKEntry("[a]\n[b]\nY=2\n", "a"), "[b]\nY=2\n");
  // A last section is cut to the end of the text, as no header follows it.
  EXPECT_EQ(links::removePBKEntry("[b]\nY=2\n[a]\nX=1\n", "a"), "[b]\nY=2\n");
  EXPECT_EQ(links::removePBKEntry("[b]\nY=2\n", "a"), "[b]\nY=2\n");
  // Only a header followed by a line feed counts.
  EXPECT_EQ(links::removePBKEntry("[a]", "a"), "[a]");
  // The closing bracket is part of the match, so a name that merely begins another section's name
  // leaves that section alone.
  EXPECT_EQ(links::removePBKEntry("[ab]\nZ=3\n", "a"), "[ab]\nZ=3\n");
}

TEST(FindPhonebookPaths, UserPhonebookFirstFromTheWindowsVariables) {
  const std::string tail = "\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk";
  {
    // An empty variable triggers its fallback: USERPROFILE plus \AppData\Roaming for APPDATA, and
    // C:\ProgramData for ALLUSERSPROFILE.
    ScopedEnv a("APPDATA", ""), u("USERPROFILE", "C:\\Users\\u1"), all("ALLUSERSPROFILE", "");
    auto paths = links::findPhonebookPaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], "C:\\Users\\u1\\AppData\\Roaming" + tail);
    EXPECT_EQ(paths[1], "C:\\ProgramData" + tail);
  }
  {
    // A filled APPDATA is taken as it is, with no AppData\Roaming added. The expected paths keep
    // their backslashes on every system; turning them into native ones is left to
    // phonebookFilePath.
    ScopedEnv a("APPDATA", "D:\\roam"), all("ALLUSERSPROFILE", "E:\\all");
    EXPECT_EQ(links::findPhonebookPaths(), (std::vector<std::string>{"D:\\roam" + tail, "E:\\all" + tail}));
  }
}

TEST(BuildPBKEntry, HeaderAndLinesInOrderEachEndedByALineFeed) {
  // The header ends in a line feed, the form removePBKEntry needs to find it again. There is no
  // leading line feed here: the one at the start of a new file comes from ensurePBK.
  EXPECT_EQ(links::buildPBKEntry("tamrix-pppoe"),
            "[tamrix-pppoe]\nEncoding=1\nType=5\nAutoLogon=0\nUseRasCredentials=1\nDialMode=1\n"
            "IdleDisconnectSeconds=0\nRedialCount=0\nRedialPause=0\nRedialOnLinkFailure=0\nMEDIA=rastapi\n"
            "Port=PPPoE5-0\nDevice=WAN Miniport (PPPOE)\nConnectViaModem=0\n");
}

// Reads the log written since InitPPPoELog, without the time stamps, which
// are checked for their shape.
std::vector<std::string> logLines() {
  auto text = platform::ReadFile(links::pppoeLogPath());
  std::vector<std::string> out;
  if (!text) return out;
  // Checks the shape only: hour 29 or second 69 would pass. The pattern spans 13 characters, 12
  // for a stamp like 08:30:00.123 and one for the space, the same length that is cut off below, so
  // the two must change together.
  static const std::regex stamp("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} ");
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    out.push_back(line.size() > 13 ? line.substr(13) : line);
    start = end + 1;
  }
  return out;
}

// Members are built in declaration order before SetUp runs: the directories exist before the
// variables point at them, and the variables are set before InitPPPoELog opens its log under tmp.
// A ScopedEnv moved above its directory would read an object not yet constructed. TearDown closes
// the log while its directory is still there.
class Phonebooks : public ::testing::Test {
 protected:
  void SetUp() override { links::InitPPPoELog(); }
  void TearDown() override { links::ClosePPPoELog(); }
  std::string pbk(const TempDir& root) const {
    return platform::JoinPath({root.path(), "Microsoft", "Network", "Connections", "Pbk", "rasphone.pbk"});
  }
  // The same file as findPhonebookPaths spells it and the log shows it; off Windows this mixes the
  // root's slashes with backslashes.
  std::string windowsPath(const TempDir& root) const {
    return root.path() + "\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk";
  }
  TempDir tmp, user, all;
  ScopedEnv tmpEnv{platform::kIsWindows ? "TMP" : "TMPDIR", tmp.path()};
  ScopedEnv appdata{"APPDATA", user.path()};
  ScopedEnv allusers{"ALLUSERSPROFILE", all.path()};
};

TEST_F(Phonebooks, MissingFilesAreCreatedWithALeadingLineFeed) {
  testing::internal::CaptureStdout();
  links::ensurePBK("tamrix-pppoe");
  std::string out = testing::internal::GetCapturedStdout();
  const std::string entry = links::buildPBKEntry("tamrix-pppoe");
  // A missing file acts like empty text, so the line feed that separates old text from the new
  // entry becomes the first byte. The folders below the root are created as well.
  EXPECT_EQ(platform::ReadFile(pbk(user)).value(), "\n" + entry);
  EXPECT_EQ(platform::ReadFile(pbk(all)).value(), "\n" + entry);
  std::vector<std::string> want = {
      "[ensurePBK] pbk路径: [" + windowsPath(user) + " " + windowsPath(all) + "]",
      "[ensurePBK] 创建 tamrix-pppoe → " + windowsPath(user),
      "[ensurePBK] 创建 tamrix-pppoe → " + windowsPath(all),
  };
  EXPECT_EQ(logLines(), want);
  std::string console;
  for (const auto& l : want) console += l + "\n";
  EXPECT_EQ(out, console);
}

TEST_F(Phonebooks, OtherEntriesAreKeptByteForByteAndAPresentEntryIsLeftAlone) {
  const std::string others = "\r\n  [Office VPN]\r\nType=2\r\nPhone=vpn.example\r\n\r\n[b]\nY=2\n\n\n";
  std::filesystem::create_directories(std::filesystem::path(pbk(user)).parent_path());
  platform::WriteFile(pbk(user), others, 0644);
  const std::string present = "[tamrix-pppoe]\nType=1\n";  // differs from what would be written
  std::filesystem::create_directories(std::filesystem::path(pbk(all)).parent_path());
  platform::WriteFile(pbk(all), present, 0644);

  testing::internal::CaptureStdout();
  links::ensurePBK("tamrix-pppoe");
  testing::internal::GetCapturedStdout();

  // Outer whitespace goes: the leading \r\n and two spaces, and the three trailing line feeds,
  // replaced by a single one before the new entry. The CRLF endings and the blank line between the
  // sections survive.
  EXPECT_EQ(platform::ReadFile(pbk(user)).value(),
            "[Office VPN]\r\nType=2\r\nPhone=vpn.example\r\n\r\n[b]\nY=2\n" + links::buildPBKEntry("tamrix-pppoe"));
  // The header alone marks an entry as present; its settings are neither compared nor updated.
  EXPECT_EQ(platform::ReadFile(pbk(all)).value(), present);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[ensurePBK] 创建 tamrix-pppoe → " + windowsPath(user));
  EXPECT_EQ(lines[2], "[ensurePBK] tamrix-pppoe 已存在于 " + windowsPath(all));
}

TEST_F(Phonebooks, LogIsEmptiedAtEachStartAndLinesCarryTheTime) {
  links::logWin("[Login] name=first");
  // Called again while the log from SetUp is still open, this must drop the line just written.
  links::InitPPPoELog();
  testing::internal::CaptureStdout();
  links::logWin("[Logout] name=second");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Logout] name=second\n");
  EXPECT_EQ(logLines(), std::vector<std::string>{"[Logout] name=second"});
  EXPECT_EQ(links::pppoeLogPath(), platform::JoinPath({tmp.path(), "tamrix_logs", "pppoe_win.log"}));
}

TEST(PhonebookFilePath, ConvertsOnlyWhereTheSystemIsNotWindows) {
  if (platform::kIsWindows) {
    EXPECT_EQ(links::phonebookFilePath("C:\\x\\rasphone.pbk"), "C:\\x\\rasphone.pbk");
  } else {
    EXPECT_EQ(links::phonebookFilePath("/tmp/t\\Microsoft\\rasphone.pbk"), "/tmp/t/Microsoft/rasphone.pbk");
    // "C:\ProgramData" means nothing here; nothing may land in the current
    // directory.
    EXPECT_EQ(links::phonebookFilePath("C:\\ProgramData\\rasphone.pbk"), "");
  }
}

TEST(FormatV, ErrorsAndLists) {
  EXPECT_EQ(links::errorV(""), "<nil>");
  EXPECT_EQ(links::errorV("exit status 1"), "exit status 1");
  // Items are joined by a space without quotes, the form in which ensurePBK logs its path list.
  EXPECT_EQ(links::listV({"a", "b"}), "[a b]");
  EXPECT_EQ(links::listV({}), "[]");
}

// A backslash is doubled, while the space and tab at the edges and the line feed become a
// backslash with three octal digits: 040, 011 and 012. The inner space of "a b" stays. A raw line
// feed would split the secret over two lines. Colons in the secret and UTF-8 bytes pass through.
TEST(NmcliHelpers, PasswdFileLineEscapesOnlyWhatTheFormatNeeds) {
  struct Case {
    std::string secret, line;
  } cases[] = {
      {"plain", "pppoe.password:plain\n"},
      {"a b\"c'd;$(e)&f", "pppoe.password:a b\"c'd;$(e)&f\n"},
      {"back\\slash", "pppoe.password:back\\\\slash\n"},
      {" edge\t", "pppoe.password:\\040edge\\011\n"},
      {"line\nfeed", "pppoe.password:line\\012feed\n"},
      {"中文:密码", "pppoe.password:中文:密码\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(links::passwdFileLine("pppoe.password", c.secret), c.line);
}

// Whole phrases decide: two outputs share the words "802.1X supplicant", but only "failed" blames
// the credentials, while "took too long" counts as an unreachable server. Unknown text gives an
// empty string, as with extractError.
TEST(NmcliHelpers, ReasonsFromNetworkManagerTexts) {
  struct Case {
    const char* output;
    const char* want;
  } cases[] = {
      {"Error: Connection activation failed: Secrets were required, but not provided", "用户名或密码错误 (691)"},
      {"Error: Connection activation failed: 802.1X supplicant failed", "用户名或密码错误 (691)"},
      {"Error: Connection activation failed: 802.1X supplicant took too long to authenticate", "无法连接服务器"},
      {"Error: Connection activation failed: The PPP service failed to start", "无法连接服务器"},
      {"Error: Timeout expired (90 seconds)", "无法连接服务器"},
      {"Error: NetworkManager is not running.", "NetworkManager 未运行"},
      // Digits inside D-Bus paths or UUIDs are not error numbers.
      {"Error: unknown connection '/org/freedesktop/NetworkManager/ActiveConnection/691'.", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(links::nmcliReason(c.output), c.want) << c.output;
}

}  // namespace
