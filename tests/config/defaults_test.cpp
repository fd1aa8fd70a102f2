// The machine's defaults file beside the program: what it may hold, and that
// it gives a user without settings a first settings file and nothing else.
#include "config/defaults.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "build_config.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace config {
namespace {

// Feeds literal texts through ParseDefaults, lays the parsed result over a Config with
// ApplyDefaults, then runs the whole path on disk with SeedSettingsFromDefaults. The parser tests
// touch no files. The seed tests share a temporary directory, a redirected LOCALAPPDATA and a
// manager built after that redirection. Seeding has three good outcomes, namely settings written,
// settings already there and no defaults to use, while a bad defaults file comes back as an error.
// Expected values are built by hand, starting from a fresh Defaults or from DefaultConfig.
Defaults serverOnly(const std::string& s) {
  Defaults d;
  d.server = s;
  return d;
}

// The first two texts must give the same result, so order, blanks, line ends and the byte order
// mark carry no meaning. A text that sets nothing is valid and equals a fresh Defaults.
TEST(DefaultsFile, ReadsTheServerAndTheTwoSwitches) {
  Defaults all;
  all.server = "10.0.0.1:8080";
  all.autoStart = true;
  // An explicit 0 is a setting of its own, not the same as leaving the key out: ApplyDefaults lets
  // a false overwrite a 1.
  all.autoLogin = false;
  // Ports 1 and 65535 are the two ends of the accepted range; 0 and 65536 are among the refused
  // texts of the next test. An IPv6 address keeps its brackets when a port follows, because the
  // port's colon could not otherwise be told from those of the address.
  struct Case {
    std::string text;
    Defaults want;
  } cases[] = {
      {"server=10.0.0.1:8080\nautostart=1\nautologin=0\n", all},
      // Comments, blank lines, blanks around keys and values, CRLF, a byte
      // order mark, no final line end, any order.
      {"\xEF\xBB\xBF; 实验室默认\r\n\r\n# server=1.1.1.1\r\n  autologin = 0\t\r\nautostart=1\r\n server =10.0.0.1:8080",
       all},
      {"", Defaults{}},
      {"; only a comment\n", Defaults{}},
      {"server=portal.example.edu", serverOnly("portal.example.edu")},
      {"server=portal-1.campus.example.edu:443", serverOnly("portal-1.campus.example.edu:443")},
      {"server=localhost:65535", serverOnly("localhost:65535")},
      {"server=192.168.1.1:1", serverOnly("192.168.1.1:1")},
      {"server=[2001:db8::1]:8443", serverOnly("[2001:db8::1]:8443")},
      // Without a port the window takes the bare address.
      {"server=[2001:db8::1]", serverOnly("2001:db8::1")},
      {"server=[::1]", serverOnly("::1")},
      {"server=[::ffff:10.0.0.1]:80", serverOnly("[::ffff:10.0.0.1]:80")},
      {"server=[1:2:3:4:5:6:7:8]", serverOnly("1:2:3:4:5:6:7:8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseDefaults(c.text);
    // The ASSERT leaves the test on a failed parse, so the dereference below is reached only with
    // a value.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(DefaultsFile, RefusesTheWholeFileForAnyBadLine) {
  // The text with the embedded zero byte needs its explicit length of 27 (15 + 1 + 11), since a
  // plain literal would end at the zero and look valid. The host label of 64 letters is one more
  // than the 63 that DNS allows.
  struct Case {
    std::string text;
    std::string error;  // the start of the error text
  } cases[] = {
      // Ports.
      {"server=10.0.0.1:0", "第1行: server 的值无效: 端口须为1到65535"},
      {"server=10.0.0.1:65536", "第1行: server 的值无效: 端口须为1到65535"},
      {"server=10.0.0.1:99999999999999999999", "第1行: server 的值无效: 端口"},
      {"server=10.0.0.1:8o80", "第1行: server 的值无效: 端口"},
      {"server=10.0.0.1:-80", "第1行: server 的值无效: 端口"},
      {"server=10.0.0.1:08080", "第1行: server 的值无效: 端口"},
      {"server=10.0.0.1:", "第1行: server 的值无效: 端口为空"},
      {"server=[::1]:", "第1行: server 的值无效: 端口为空"},
      {"server=[::1]:70000", "第1行: server 的值无效: 端口"},
      // Hosts.
      {"server=", "第1行: server 的值无效: 不是有效的主机名"},
      {"server=:80", "第1行: server 的值无效: 不是有效的主机名"},
      {"server=999.1.1.1", "第1行: server 的值无效: 不是有效的主机名"},
      {"server=10.0.0", "第1行: server 的值无效: 不是有效的主机名"},
      {"server=-portal.example.edu", "第1行: server 的值无效"},
      {"server=portal..example.edu", "第1行: server 的值无效"},
      {"server=portal example.edu", "第1行: server 的值无效"},
      {"server=portal.example.edu/login", "第1行: server 的值无效"},
      {"server=http://portal.example.edu", "第1行: server 的值无效"},
      {"server=\"10.0.0.1\"", "第1行: server 的值无效"},
      {"server=10.0.0.1;calc.exe", "第1行: server 的值无效"},
      {"server=门户.example.edu", "第1行: server 的值无效"},
      {"server=" + std::string(64, 'a') + ".example.edu", "第1行: server 的值无效"},
      {"server=2001:db8::1", "第1行: server 的值无效: IPv6地址须写在方括号中"},
      {"server=[2001:db8::1", "第1行: server 的值无效: IPv6地址缺少"},
      {"server=[2001:db8::1]x", "第1行: server 的值无效: ']'"},
      {"server=[2001:db8:::1]", "第1行: server 的值无效: 不是有效的IPv6地址"},
      {"server=[1::2::3]", "第1行: server 的值无效: 不是有效的IPv6地址"},
      {"server=[12345::1]", "第1行: server 的值无效: 不是有效的IPv6地址"},
      {"server=[1:2:3:4:5:6:7:8:9]", "第1行: server 的值无效: 不是有效的IPv6地址"},
      {"server=[1:2:3:4:5:6:7]", "第1行: server 的值无效: 不是有效的IPv6地址"},
      {"server=[fe80::1%eth0]", "第1行: server 的值无效: 不是有效的IPv6地址"},
      {"server=[10.0.0.1]", "第1行: server 的值无效: 不是有效的IPv6地址"},
      {"server=[]", "第1行: server 的值无效: 不是有效的IPv6地址"},
      // Switches.
      {"autostart=2", "第1行: autostart 的值须为0或1"},
      {"autologin=yes", "第1行: autologin 的值须为0或1"},
      {"autologin=", "第1行: autologin 的值须为0或1"},
      // Garbage: keys, lines and bytes that are no part of the format.
      {"server=10.0.0.1\nserver=10.0.0.2", "第2行: 重复的键 server"},
      {"autologin=1\n\nautologin=1", "第3行: 重复的键 autologin"},
      {"Server=10.0.0.1", "第1行: 未知的键 Server"},
      {"password=secret", "第1行: 未知的键 password"},
      {"[defaults]\nserver=10.0.0.1", "第1行: 应为 键=值"},
      {"just some words", "第1行: 应为 键=值"},
      {std::string("server=10.0.0.1\0autologin=1", 27), "第1行: 含有控制字符"},
      {"server=10.0.0.1\rautologin=1", "第1行: 含有控制字符"},
      {"; fine\n\x1b[2Jautologin=1", "第2行: 含有控制字符"},
      {"\x89PNG\x1a\n", "第1行: 含有控制字符"},
      // Too large, whatever it holds.
      {std::string(kMaxDefaultsBytes + 1, '#'), "文件超过4096字节"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that the oversize text does not flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto r = ParseDefaults(c.text);
    ASSERT_FALSE(r);
    // Only the start is compared, so a case may leave out the detail at the end of a message. An
    // error shorter than expected simply compares unequal.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
  }
  // Exactly at the limit is still read.
  std::string atLimit(kMaxDefaultsBytes - 20, '#');
  // With the limit at 4096 this makes 4076 + 12 = 4088 bytes. The setting stands behind the long
  // comment, so it is found only if the text is read to its end.
  atLimit += "\nautologin=1";
  // The last 8 bytes are blanks, which are trimmed from the value and so leave it a plain 1.
  atLimit.resize(kMaxDefaultsBytes, ' ');
  auto r = ParseDefaults(atLimit);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->autoLogin, true);
}

// Applies two Defaults in turn to the same Config. The first sets one switch, and the server, the
// other switch and the account must keep what they had.
TEST(DefaultsFile, FillsOnlyTheFieldsItSets) {
  Config c = DefaultConfig();
  c.Account = "kept";
  Defaults d;
  d.autoStart = true;
  ApplyDefaults(d, c);
  Config want = DefaultConfig();
  want.Account = "kept";
  want.StartWithSystem = 1;
  EXPECT_EQ(c, want);
  d.server = "10.0.0.1:8080";
  d.autoLogin = true;
  // Turns the switch off again after the first round set it to 1. Code that treated false like an
  // unset field would leave the 1 standing.
  d.autoStart = false;
  ApplyDefaults(d, c);
  want.ServerIPAddress = "10.0.0.1:8080";
  want.AutoLogin = 1;
  want.StartWithSystem = 0;
  EXPECT_EQ(c, want);
}

// Members are built in the order they are declared, so dir has to stand before defaultsPath, which
// is initialised from it.
class DefaultsSeed : public ::testing::Test {
 protected:
  // The variable is set before the manager is made, so the manager finds the temporary directory
  // there whether it looks during construction or later.
  void SetUp() override {
    env.set("LOCALAPPDATA", (dir / "local"));
    mgr.emplace(NewConfigManager(build::kConfigKey));
  }
  // WriteFile returns something that tests true on failure, hence ASSERT_FALSE. An ASSERT in a
  // helper leaves the helper and not the calling test, which then goes on with the failure
  // recorded.
  void writeDefaults(const std::string& text) { ASSERT_FALSE(platform::WriteFile(defaultsPath, text, 0644)); }

  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
  // Optional so that construction can wait until SetUp has changed the environment.
  std::optional<ConfigManager> mgr;
  const std::string defaultsPath = dir / kDefaultsFileName;
};

// Reads the seeded file back through Load, so the test covers that the manager can open what
// seeding wrote, not just that a file appeared.
TEST_F(DefaultsSeed, AUserWithoutSettingsStartsFromTheDefaults) {
  writeDefaults("server=10.0.0.1:8080\nautostart=1\nautologin=1\n");
  auto r = SeedSettingsFromDefaults(*mgr, defaultsPath);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Seeded::kWritten);
  auto loaded = mgr->Load();
  ASSERT_TRUE(loaded) << loaded.error();
  // Starting from DefaultConfig checks that fields the defaults file cannot set have their
  // ordinary values.
  Config want = DefaultConfig();
  want.ServerIPAddress = "10.0.0.1:8080";
  want.StartWithSystem = 1;
  want.AutoLogin = 1;
  EXPECT_EQ(*loaded, want);
}

TEST_F(DefaultsSeed, AUserWithSettingsIgnoresThem) {
  Config mine = DefaultConfig();
  mine.ServerIPAddress = "portal.mine.example";
  mine.Account = "alice";
  ASSERT_FALSE(mgr->Save(mine));
  // The raw bytes are kept, not the loaded settings, so a change to the stored file shows up
  // whatever it decodes to.
  const auto before = platform::ReadFile(mgr->configFile());
  ASSERT_TRUE(before);
  writeDefaults("server=10.0.0.1:8080\nautologin=1\n");
  auto r = SeedSettingsFromDefaults(*mgr, defaultsPath);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Seeded::kHadSettings);
  EXPECT_EQ(platform::ReadFile(mgr->configFile()).value(), *before);

  // A settings file that cannot be read is still the user's.
  ASSERT_FALSE(platform::WriteFile(mgr->configFile(), "not sealed", 0600));
  r = SeedSettingsFromDefaults(*mgr, defaultsPath);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Seeded::kHadSettings);
  EXPECT_EQ(platform::ReadFile(mgr->configFile()).value(), "not sealed");
}

// Separates having no defaults, which is a normal result, from having a bad defaults file, which
// is an error. In the "bad port" case the valid autologin line must not be used either.
TEST_F(DefaultsSeed, NothingIsWrittenWithoutAGoodDefaultsFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    bool error;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"empty", std::string(), false},
      {"comments only", std::string("; nothing set\n"), false},
      {"bad port", std::string("server=10.0.0.1:0\nautologin=1\n"), true},
      {"garbage",
       std::string("\x7f"
                   "ELF\x02\x01\x01"),
       true},
      {"oversize", std::string("autologin=1\n") + std::string(kMaxDefaultsBytes, ';'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case; without this "absent" would depend on its place in the
    // table.
    platform::RemoveFile(defaultsPath);
    if (c.file) writeDefaults(*c.file);
    auto r = SeedSettingsFromDefaults(*mgr, defaultsPath);
    if (c.error) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, Seeded::kNoDefaults);
    }
    // Checked for good and bad cases alike. The cases share one settings path, so a file written
    // by one of them would also fail those after it.
    EXPECT_FALSE(platform::PathExists(mgr->configFile()));
  }
  // The oversize file is refused by its size, before it is read.
  writeDefaults(std::string(kMaxDefaultsBytes + 1, ';'));
  // The text is a single comment one byte over the limit, so its size is the one thing wrong with
  // it.
  auto big = ReadDefaultsFile(defaultsPath);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "文件超过4096字节");
  // No file is no error, and no defaults.
  platform::RemoveFile(defaultsPath);
  auto none = ReadDefaultsFile(defaultsPath);
  ASSERT_TRUE(none) << none.error();
  // The result has two layers: the outer one tells success from error, the inner one whether there
  // was a file.
  EXPECT_FALSE(none->has_value());
}

// The name is compared with a literal, not with kDefaultsFileName, so a change of the constant
// shows up here.
TEST(DefaultsFile, IsLookedForBesideTheProgram) {
  const std::string path = DefaultsPathBesideProgram();
  EXPECT_EQ(platform::BaseName(path), "defaults.ini");
  EXPECT_EQ(platform::DirName(path), platform::DirName(platform::ExecutablePath()));
}

}  // namespace
}  // namespace config
