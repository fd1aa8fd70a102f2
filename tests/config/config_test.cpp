// The encrypted settings file: format, reading rules and error texts.
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "build_config.h"
#include "common/strings.h"
#include "crypto/base64.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace config {
namespace {

// A record with a distinct value in every field, so a field written under
// the wrong key or dropped shows up.
Config fullRecord() {
  Config c;
  c.ServerIPAddress = "10.0.0.1";
  c.Account = "学生 alice";
  // Holds a quote, a backslash and a NUL, which JSON must escape. The explicit length 7 is needed
  // because a plain literal would end at the NUL, after five characters.
  c.Password = std::string("p\"w\\d\0x", 7);
  c.SavePwd = 1;
  c.NextAuthServerIP = "10.0.0.2";
  c.NextAuthAccount = "bob";
  c.NextAuthPassword = "pw2";
  c.NextAuthUseSame = 2;
  c.NextAuthSavePwd = 3;
  c.LoginSuccMin = 4;
  c.AutoLogin = 1;
  c.StartWithSystem = 5;
  c.UpdateRetryTimes = 6;
  c.StartMode = 7;
  c.AuthModuleConfig = "auth-cfg";
  c.UpdateConfig = "update-cfg";
  c.SkinConfig = "skin-cfg";
  c.SelectedAuthProto = "proto";
  c.LastNotifyMsgMd5 = "d41d8cd98f00b204e9800998ecf8427e";
  c.AuthMode = 4;
  c.AuthServerPort = 80;
  c.PortalACID = "12";
  c.PortalServerIP = "10.0.0.3";
  c.PortalServerPort = 8443;
  c.WiFiBlackList = "a,b";
  c.ClientVersion = "1.1.3";
  c.PlatformType = "2";
  c.CustomField1 = "c1";
  // The lowest 64-bit integer as text: it has to come back as a string, not as a number.
  c.CustomField2 = "-9223372036854775808";
  return c;
}

// Gives each test a manager whose settings file lies in a temporary directory. Tests either go
// through Save and Load or put their own text in the file with writeFile and writeSealed, then
// look at what Load makes of it.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the manager is built, as the settings directory is found from this
    // variable.
    env.set("LOCALAPPDATA", dir.path());
    mgr.emplace(NewConfigManager(build::kConfigKey));
  }
  // A failed read is reported and gives an empty text, so the calling test goes on.
  std::string readFile() {
    auto r = platform::ReadFile(mgr->configFile());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::string();
  }
  // Goes around Save, so the file can hold any text, damaged ones included. The directory is made
  // first because a test may write before anything was saved. A failing ASSERT leaves only this
  // helper, not the test that called it.
  void writeFile(const std::string& text) {
    platform::MakeDirs(mgr->configDir(), 0700);
    ASSERT_FALSE(platform::WriteFile(mgr->configFile(), text, 0600));
  }
  // Seals any plain text the way Save does, for files Save would never write.
  void writeSealed(const std::string& plain) {
    auto sealed = mgr->encrypt(plain);
    ASSERT_TRUE(sealed) << sealed.error();
    writeFile(*sealed);
  }
  // If Load succeeds against expectation, the placeholder makes the caller's comparison with an
  // error text fail as well.
  std::string loadError() {
    auto r = mgr->Load();
    EXPECT_FALSE(r);
    return r ? std::string("<loaded>") : r.error();
  }

  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
  // Optional because it can be filled only in SetUp, after the environment is set. Declared last,
  // it is destroyed first, before env and dir.
  std::optional<ConfigManager> mgr;
};

// The whole text is compared, so a renamed, moved, added or dropped key fails here. Strings and
// numbers are written even when empty or zero.
TEST(ConfigJSON, IsCompactWithAllKeysInTheirFixedOrder) {
  EXPECT_EQ(ToJSON(DefaultConfig()),
            "{\"server_ip\":\"\",\"account\":\"\",\"pwd\":\"\",\"save_pwd\":1,\"next_server_ip\":\"\","
            "\"next_account\":\"\",\"next_pwd\":\"\",\"next_same\":0,\"next_save_pwd\":0,\"login_succ_min\":0,"
            "\"auto_login\":0,\"start_system\":0,\"update_retry\":0,\"start_mode\":0,\"auth_config\":\"\","
            "\"update_config\":\"\",\"skin_config\":\"\",\"auth_proto\":\"\",\"last_notify\":\"\",\"auth_mode\":0,"
            "\"auth_port\":80,\"portal_acid\":\"1\",\"portal_server_ip\":\"\",\"portal_server_port\":0,"
            "\"wifi_blacklist\":\"\",\"client_version\":\"\",\"platform_type\":\"\",\"custom1\":\"\","
            "\"custom2\":\"\",\"portal_https\":0,\"portal_login_ok\":0,\"portal_key\":\"\"}");
}

TEST(ConfigJSON, ReadsEveryFieldBack) {
  Config c = fullRecord();
  auto back = FromJSON(ToJSON(c));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST(ConfigJSON, MatchesKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  // The nested value under the unknown key must be skipped as a whole, and null leaves the
  // password empty instead of being a type error.
  auto r = FromJSON(R"({"SERVER_IP":"1.2.3.4","Auth_Port":8080,"unknown":{"x":[1,2]},"pwd":null,"Portal_ACID":"7"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ServerIPAddress, "1.2.3.4");
  EXPECT_EQ(r->AuthServerPort, 8080);
  EXPECT_EQ(r->PortalACID, "7");
  EXPECT_EQ(r->Password, "");
  // Of two spellings of one key, the later one counts.
  auto twice = FromJSON(R"({"account":"first","ACCOUNT":"second"})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Account, "second");
}

TEST(ConfigJSON, RefusesValuesOfTheWrongType) {
  // Besides wrong types this covers numbers that do not fit: 9223372036854775808 is one above the
  // largest int64_t, and 1.5 is not an integer. The last entries are an object with no closing
  // brace and an empty text.
  const char* bad[] = {
      R"({"auth_port":"80"})",
      R"({"server_ip":5})",
      R"({"save_pwd":1.5})",
      R"({"save_pwd":true})",
      R"({"pwd":["x"]})",
      R"({"auth_mode":1e30})",
      R"({"auth_mode":9223372036854775808})",
      R"([])",
      R"("text")",
      "not json",
      R"({"account":"x")",
      "",
  };
  for (const char* j : bad) EXPECT_FALSE(FromJSON(j)) << j;
  // Both ends of the int64_t range are still accepted, so the limit refused above is exact.
  auto ok = FromJSON(R"({"auth_mode":-9223372036854775808,"portal_server_port":9223372036854775807})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->AuthMode, INT64_MIN);
  EXPECT_EQ(ok->PortalServerPort, INT64_MAX);
}

TEST(ConfigDefaults, AreTheDocumentedOnes) {
  Config d = DefaultConfig();
  // Starts from an empty record, so a default in any field other than these three makes the
  // comparison fail.
  Config want;
  want.SavePwd = 1;
  want.AuthServerPort = 80;
  want.PortalACID = "1";
  EXPECT_EQ(d, want);
}

TEST_F(ConfigFile, SavedFileIsLowercaseHexOfNonceCiphertextAndTag) {
  Config c = fullRecord();
  ASSERT_FALSE(mgr->Save(c));
  EXPECT_EQ(mgr->configFile(), platform::JoinPath({dir.path(), "Tamrix", "tamrix_config.dat"}));
  std::string text = readFile();
  // The 28 bytes are a 12-byte nonce and a 16-byte tag. The ciphertext is as long as the JSON, and
  // each byte takes two digits: 500 bytes of JSON would give 2 * (28 + 500) = 1056 digits.
  EXPECT_EQ(text.size(), 2 * (28 + ToJSON(c).size()));
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto back = mgr->Load();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigFile, EverySaveUsesAFreshNonceAndBothFilesLoad) {
  Config c = fullRecord();
  ASSERT_FALSE(mgr->Save(c));
  std::string first = readFile();
  ASSERT_FALSE(mgr->Save(c));
  std::string second = readFile();
  EXPECT_NE(first, second);
  // The first 24 digits are the 12-byte nonce. Record and key are the same in both saves, so the
  // nonce is what must differ.
  EXPECT_NE(first.substr(0, 24), second.substr(0, 24));
  for (const std::string& text : {first, second}) {
    writeFile(text);
    auto r = mgr->Load();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c);
  }
}

TEST_F(ConfigFile, ReadsUppercaseHexAndBase64ButWritesLowercaseHex) {
  Config c = fullRecord();
  ASSERT_FALSE(mgr->Save(c));
  std::string text = readFile();

  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char ch) { return static_cast<char>(toupper(ch)); });
  writeFile(upper);
  auto r = mgr->Load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, c);

  std::string raw;
  // Turns each pair of digits back into one byte, "1f" into 31 for example, so that the same
  // sealed bytes can be written as Base64.
  for (size_t i = 0; i < text.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  writeFile(crypto::base64EncodeWithTable(raw, crypto::kStdBase64Alphabet));
  r = mgr->Load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, c);

  // Saving what was read from Base64 returns the file to hex. The record is unchanged, so the
  // length is too.
  ASSERT_FALSE(mgr->Save(*r));
  std::string again = readFile();
  EXPECT_EQ(again.size(), text.size());
  EXPECT_EQ(again.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(ConfigFile, DamagedFilesFailToDecrypt) {
  ASSERT_FALSE(mgr->Save(fullRecord()));
  const std::string text = readFile();
  const std::string want = "decrypt config failed: decryption failed";

  // The reader does not trim: a single added line end is enough to refuse the file.
  writeFile(text + "\n");
  EXPECT_EQ(loadError(), want) << "trailing line end";

  // One digit changed: in the nonce, the ciphertext, the tag's last digit.
  for (size_t pos : {size_t{0}, size_t{23}, size_t{24}, text.size() / 2, text.size() - 1}) {
    std::string changed = text;
    // Always yields a different digit that is still valid hex: '0' becomes '1', and '7' becomes
    // '0'. The text therefore still decodes, and it is the decryption that has to notice the
    // change.
    changed[pos] = changed[pos] == '0' ? '1' : '0';
    writeFile(changed);
    EXPECT_EQ(loadError(), want) << "digit " << pos;
  }

  // The cuts count in digits, two to a byte: 22 digits are 11 bytes, one short of a nonce, and 40
  // digits are 20 bytes, a nonce with 8 of the tag's 16 bytes. All cases must give the same
  // message, whichever step refuses them.
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"truncated by one byte", text.substr(0, text.size() - 2)},
      {"odd length", text.substr(0, text.size() - 1)},
      {"fewer than 12 bytes", text.substr(0, 22)},
      {"nonce and a short tag", text.substr(0, 2 * 20)},
      {"empty", ""},
      {"neither hex nor Base64", "this is not a settings file"},
      {"Base64 of too little", "AAAA"},
  };
  for (const auto& c : cases) {
    writeFile(c.text);
    EXPECT_EQ(loadError(), want) << c.why;
  }
}

TEST_F(ConfigFile, AnotherKeyCannotReadTheFile) {
  ASSERT_FALSE(mgr->Save(fullRecord()));
  ConfigManager other = NewConfigManager("{00000000-0000-0000-0000-000000000000}");
  // Both managers look at the same file, so the failure below comes from the key and not from a
  // missing file.
  ASSERT_EQ(other.configFile(), mgr->configFile());
  auto r = other.Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decrypt config failed: decryption failed");
}

TEST_F(ConfigFile, JsonOfTheWrongShapeFailsToParse) {
  // Sealed with the right key, so decryption succeeds and the error has to come from the parser.
  writeSealed(R"({"server_ip":"1.1.1.1","auth_port":"80"})");
  EXPECT_TRUE(common::HasPrefix(loadError(), "parse config failed: "));
  writeSealed("not json at all");
  EXPECT_TRUE(common::HasPrefix(loadError(), "parse config failed: "));
}

TEST_F(ConfigFile, AnEmptyObjectLoadsAsAnAllEmptyRecord) {
  writeSealed("{}");
  auto r = mgr->Load();
  ASSERT_TRUE(r) << r.error();
  // Load does not fill in defaults: a missing key leaves the field empty or zero, where
  // DefaultConfig would give 1, 80 and "1".
  EXPECT_EQ(*r, Config{});
  EXPECT_EQ(r->SavePwd, 0);
  EXPECT_EQ(r->AuthServerPort, 0);
  EXPECT_EQ(r->PortalACID, "");
}

TEST_F(ConfigFile, MissingFileIsNotFoundAndDeleteIsIdempotent) {
  auto r = mgr->Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrConfigNotFound);
  EXPECT_EQ(ErrConfigNotFound, "configuration not found");
  // Deleting a file that was never saved is no error, and neither is the second delete further
  // down.
  EXPECT_FALSE(mgr->Delete());

  ASSERT_FALSE(mgr->Save(DefaultConfig()));
  EXPECT_TRUE(mgr->Load());
  EXPECT_FALSE(mgr->Delete());
  EXPECT_FALSE(platform::PathExists(mgr->configFile()));
  EXPECT_FALSE(mgr->Delete());
  r = mgr->Load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrConfigNotFound);
}

TEST_F(ConfigFile, UnreadableFileIsAReadError) {
  // A directory where the file should be cannot be read as a file.
  ASSERT_FALSE(platform::MakeDirs(mgr->configFile(), 0700));
  // The path exists, so this must not be taken for a missing configuration, which has its own
  // error.
  EXPECT_TRUE(common::HasPrefix(loadError(), "read config failed: "));
}

TEST_F(ConfigFile, UnwritableDirectoryIsAWriteErrorAndLeavesNothingBehind) {
  // LOCALAPPDATA names a regular file, so the directory cannot be made.
  std::string blocker = dir / "blocker";
  ASSERT_FALSE(platform::WriteFile(blocker, "x", 0600));
  testsupport::ScopedEnv local;
  local.set("LOCALAPPDATA", blocker);
  // A new manager, built after the variable was changed, so that it looks below the blocker.
  ConfigManager m = NewConfigManager(build::kConfigKey);
  auto err = m.Save(fullRecord());
  ASSERT_TRUE(err);
  EXPECT_TRUE(common::HasPrefix(*err, "write config failed: ")) << *err;
  // The failed save must not have replaced or altered the file that stood in its way.
  EXPECT_EQ(platform::ReadFile(blocker).value(), "x");
}

TEST_F(ConfigFile, ConcurrentSavesLeaveOneCompleteSave) {
  Config a = fullRecord();
  Config b = DefaultConfig();
  // With such different lengths, a short save written over a long one in place would leave a tail
  // behind and fail to load.
  b.Account = std::string(3000, 'b');  // a much longer file than a's
  // Saved once before the threads start, so the reading loop never meets a missing file.
  ASSERT_FALSE(mgr->Save(a));
  std::atomic<int> failures{0};
  // Runs on both threads and only counts failures; the test checks the count after joining them.
  auto saver = [&](const Config& c) {
    for (int i = 0; i < 40; ++i) {
      if (mgr->Save(c)) ++failures;
    }
  };
  // std::thread copies its arguments unless they are wrapped, so std::cref makes both savers use
  // the records above, which stay alive until the joins.
  std::thread t1(saver, std::cref(a)), t2(saver, std::cref(b));
  // Meanwhile every read sees one whole file or the other.
  for (int i = 0; i < 40; ++i) {
    auto r = mgr->Load();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r == a || *r == b);
  }
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  auto r = mgr->Load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r == a || *r == b);
  // No temporary file is left beside it.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(mgr->configDir())) {
    (void)e;
    ++entries;
  }
  // The settings file itself is the one entry.
  EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigFile, GarbageAndTruncatedFilesAlwaysGiveAnError) {
  ASSERT_FALSE(mgr->Save(fullRecord()));
  const std::string valid = readFile();
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  auto expectError = [&](const std::string& text) {
    writeFile(text);
    auto r = mgr->Load();
    EXPECT_FALSE(r) << text.size();
    if (!r) {
      // Random text may fail at either stage, so both prefixes are accepted, but no other error
      // is.
      EXPECT_TRUE(common::HasPrefix(r.error(), "decrypt config failed: ") ||
                  common::HasPrefix(r.error(), "parse config failed: "))
          << r.error();
    }
  };
  // Steps of 7 give both odd and even lengths: 0, 7, 14 and so on. The full text is never reached,
  // as it would load.
  for (size_t len = 0; len < valid.size(); len += 7) expectError(valid.substr(0, len));
  for (int i = 0; i < 300; ++i) {
    size_t len = rng() % 400;
    std::string s(len, '\0');
    // Takes the three kinds in turn, 100 texts of each, with lengths from 0 to 399.
    int kind = i % 3;
    for (char& ch : s) {
      if (kind == 0) {
        ch = static_cast<char>(rng());  // any bytes
      } else if (kind == 1) {
        ch = "0123456789abcdef"[rng() % 16];  // hex digits of no valid file
      } else {
        ch = crypto::kStdBase64Alphabet[rng() % 64];  // Base64 letters
      }
    }
    expectError(s);
  }
  // Sealed but not a settings object.
  for (const char* plain : {"[1,2,3]", "{\"auth_port\":{}}", "\xff\xfe", "{\"pwd\":\"\xff\"}"}) {
    writeSealed(plain);
    EXPECT_TRUE(common::HasPrefix(loadError(), "parse config failed: ")) << plain;
  }
}

}  // namespace
}  // namespace config
