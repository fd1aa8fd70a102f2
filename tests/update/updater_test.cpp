// The self-update's pieces that need no server: the manifest reader, the
// version order, signatures, the archive readers and the replacement steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "crypto/update_signature.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "update/updater.h"
#include "update_packages.h"

using testing::HasSubstr;
using testing::StartsWith;
using testsupport::TempDir;
using updtest::Entry;

namespace {

// ---- manifest and versions ----

TEST(UpdateManifest, ReadsKeysWithoutRegardToCaseAndOnlyTheFirstValue) {
  struct Case {
    const char* body;
    const char* version;
    std::map<std::string, std::string> platforms;
  };
  // Key names match in any letter case, and when several match, the later value replaces the
  // earlier one. Reading stops after the first JSON value, so a manifest with trailing text is
  // still valid. An entry with an empty URL is kept in the map, which lets the caller fall back to
  // the built-in table.
  const Case cases[] = {
      {R"({"version":"1.2.0","platforms":{"2":"http://h/a.zip"}})", "1.2.0", {{"2", "http://h/a.zip"}}},
      {R"({"VERSION":"1.2.0","Platforms":{"3":""}})", "1.2.0", {{"3", ""}}},
      // What follows the first value is never looked at.
      {R"({"version":"1.2.0"} {"version":"9"} not json)", "1.2.0", {}},
      {R"({"version":"1"}garbage)", "1", {}},
      // The last of several matching keys wins; unknown keys are ignored.
      {R"({"version":"1","Version":"2","extra":[1,2]})", "2", {}},
      // null leaves a field empty; a null URL reads as empty text.
      {R"({"version":null,"platforms":{"2":null}})", "", {{"2", ""}}},
      {"null", "", {}},
      {R"({})", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto m = update::ParseUpdateManifest(c.body);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->Version, c.version);
    EXPECT_EQ(m->Platforms, c.platforms);
  }
}

TEST(UpdateManifest, RefusesWrongTypesAndNonJson) {
  // Three kinds of fault: a field of the wrong type, a top-level value that is no object, and text
  // that is empty, cut off or not JSON. Only a top-level null is accepted in place of an object,
  // as the test above shows.
  for (const char* body : {R"({"version":1.2})", R"({"version":"1","platforms":{"2":5}})", R"({"platforms":["x"]})",
                           "[1,2]", "\"1.2\"", "", "   ", "{\"version\":", "nope"}) {
    SCOPED_TRACE(body);
    auto m = update::ParseUpdateManifest(body);
    EXPECT_FALSE(m.ok());
    // The reason must not be empty, because callers show it to the user.
    EXPECT_FALSE(m.error().empty());
  }
}

TEST(UpdateVersion, ComparesBytesNotNumbers) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.1.3", "1.1.3", false},
      {"1.1.10", "1.1.3", false},
      {"1.2", "1.1.3", true},
      {"", "1.1.3", false},
      {"1.1.3.1", "1.1.3", true},
      {"1.1", "1.1.3", false},
      {"\xE4\xB8\x80", "9", true},  // bytes above 0x7f count as large
      {"2", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::IsNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(UpdateVersion, ReleasesCompareByNumberAndMalformedOnesNever) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;  // of a against b; none: not comparable
  };
  // Parts are compared as numbers from the left, and missing parts count as zero, so "1.2" equals
  // "1.2.0" while "1.2.0.0.1" is above it. Leading zeros do not matter. Up to nine digits in a
  // part and up to eight parts are accepted; ten digits, nine parts, an empty part or any
  // character besides digits and dots make the pair incomparable, even when the other side is well
  // formed.
  const Case cases[] = {
      {"1.1.10", "1.1.9", 1},
      {"1.1.9", "1.1.10", -1},
      {"1.1.3", "1.1.3", 0},
      {"1.2", "1.2.0", 0},
      {"1.2.0.0.1", "1.2", 1},
      {"01.002", "1.2", 0},
      {"2", "1.99.99", 1},
      {"999999999.0", "999999998.999999999", 1},
      {"1.1.10", "1.1.10-rc1", std::nullopt},
      {"1.2-rc1", "1.1", std::nullopt},
      {"1.2a", "1.1", std::nullopt},
      {"v1.2", "1.1", std::nullopt},
      {" 1.2", "1.1", std::nullopt},
      {"1..2", "1.1", std::nullopt},
      {"1.2.", "1.1", std::nullopt},
      {".1", "0", std::nullopt},
      {"", "1.1", std::nullopt},
      {"1.1", "", std::nullopt},
      {"1234567890", "1", std::nullopt},  // ten digits: no version of ours
      {"1.2.3.4.5.6.7.8", "1", 1},
      {"1.2.3.4.5.6.7.8.9", "1", std::nullopt},
      {"\xEF\xBC\x91.2", "1.1", std::nullopt},  // a full-width digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(update::CompareReleaseVersions(c.a, c.b), c.order);
    // An incomparable pair gives no order, and an empty optional is not equal to 1, so it must not
    // count as newer.
    EXPECT_EQ(update::IsNewerRelease(c.a, c.b), c.order == 1);
    if (c.order) {
      // Swapping the sides has to turn the sign, with 0 staying 0.
      EXPECT_EQ(update::CompareReleaseVersions(c.b, c.a), -*c.order);
    }
  }
}

TEST(UpdateVersion, BuiltInPackageTable) {
  EXPECT_EQ(update::BuiltInPackageName("1"), "rozivoveru-win7.zip");
  EXPECT_EQ(update::BuiltInPackageName("2"), "rozivoveru-win10.zip");
  EXPECT_EQ(update::BuiltInPackageName("3"), "rozivoveru-linux-x86.tar.gz");
  EXPECT_EQ(update::BuiltInPackageName("4"), "rozivoveru-linux-arm64.tar.gz");
  EXPECT_EQ(update::BuiltInPackageName("5"), "rozivoveru-linux-la64.tar.gz");
  // An unknown platform gives empty text and not an error; turning that into a message is left to
  // the caller.
  EXPECT_EQ(update::BuiltInPackageName("9"), "");
  EXPECT_EQ(update::BuiltInPackageName(""), "");
}

// ---- signatures ----

TEST(UpdateSignature, SignatureUrlGoesBeforeTheQuery) {
  EXPECT_EQ(crypto::SignatureURL("http://h:8090/files/a.zip"), "http://h:8090/files/a.zip.sig");
  // The suffix belongs to the path. Put at the very end it would become part of the value of y,
  // and the server would look for the package instead of its signature.
  EXPECT_EQ(crypto::SignatureURL("http://h/files/a.exe?v=2&x=y"), "http://h/files/a.exe.sig?v=2&x=y");
  // A fragment is kept behind the suffix in the same way.
  EXPECT_EQ(crypto::SignatureURL("http://h/a.tar.gz#frag"), "http://h/a.tar.gz.sig#frag");
}

TEST(UpdateSignature, OnlyThePublisherKeyForThatVersionAndPlatformPasses) {
  auto pub = crypto::GenerateUpdateKeyPair();
  auto other = crypto::GenerateUpdateKeyPair();
  ASSERT_TRUE(pub.ok() && other.ok());
  // The length is given because the text contains a zero byte: 7 + 1 + 5 = 13. Without it the
  // string would end after "package", and nothing would show that binary data is hashed whole.
  const std::string pkg = std::string("package\0bytes", 13);
  auto sig = crypto::SignUpdatePackage(pub->privatePem, "1.2.0", "2", pkg);
  ASSERT_TRUE(sig.ok()) << sig.error();

  // The signed text is exactly version, platform and the digest, one per line.
  EXPECT_EQ(crypto::UpdateSignedText("1.2.0", "2", pkg), "1.2.0\n2\n" + crypto::Sha256Hex(pkg));
  EXPECT_EQ(crypto::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  EXPECT_EQ(crypto::VerifyUpdateSignature(pub->publicB64, "1.2.0", "2", pkg, *sig), std::nullopt);
  // A line end after the signature is tolerated, since signature files are stored with one.
  EXPECT_EQ(crypto::VerifyUpdateSignature(pub->publicB64, "1.2.0", "2", pkg, *sig + "\n"), std::nullopt);

  struct Case {
    std::string key, version, platform, bytes, signature, error;
  };
  // Each row changes one thing against the valid call above. Whatever the signature covers gives
  // "does not match" when altered, while a signature that cannot be read gives a format error.
  // Dropping four base64 characters removes three bytes: the text still decodes, but the result is
  // too short. A missing and an unusable public key have messages of their own.
  const Case cases[] = {
      {other->publicB64, "1.2.0", "2", pkg, *sig, "签名不匹配"},
      {pub->publicB64, "1.3.0", "2", pkg, *sig, "签名不匹配"},  // an old package replayed as newer
      {pub->publicB64, "1.2.0", "3", pkg, *sig, "签名不匹配"},  // another platform's package
      {pub->publicB64, "1.2.0", "2", pkg + "x", *sig, "签名不匹配"},
      {pub->publicB64, "1.2.0", "2", pkg, "not base64!", "签名格式错误"},
      {pub->publicB64, "1.2.0", "2", pkg, "", "签名格式错误"},
      {pub->publicB64, "1.2.0", "2", pkg, sig->substr(4), "签名格式错误"},
      {"", "1.2.0", "2", pkg, *sig, "未配置更新公钥"},
      {"AAAA", "1.2.0", "2", pkg, *sig, "更新公钥无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " / " + c.version + " / " + c.platform);
    // Success would be an empty optional, which is unequal to any text, so a wrongly accepted
    // signature fails here.
    EXPECT_EQ(crypto::VerifyUpdateSignature(c.key, c.version, c.platform, c.bytes, c.signature), c.error);
  }
}

TEST(UpdateSignature, TheTestKeyFixtureMatchesItsPublicHalf) {
  // If a fixture cannot be opened, readFile() gives "<missing>", which shows up as a failed key
  // derivation or a mismatch below.
  auto pem = updtest::readFile(std::string(ROZ_FIXTURES_DIR) + "/update-test-key.pem");
  auto pub = updtest::readFile(std::string(ROZ_FIXTURES_DIR) + "/update-test-key.pub.b64");
  auto derived = crypto::UpdatePublicKeyOf(pem);
  ASSERT_TRUE(derived.ok()) << derived.error();
  // The stored public half ends with a line end, the derived one does not.
  EXPECT_EQ(*derived + "\n", pub);
  EXPECT_FALSE(crypto::UpdatePublicKeyOf("not a key").ok());
}

// ---- archives ----

TEST(ExtractZip, FindsTheProgramByItsLastNameElementAndTheLastMatchWins) {
  TempDir d;
  // Two entries match by their last element, in different folders, to show which one wins. The
  // library has a backslash in its name and a capital extension: both separators have to be
  // understood, and the extension is recognised in any letter case.
  updtest::writeFile(d / "p.zip", updtest::makeZip({
                                      {"bin/", "", true},
                                      {"bin/rozivoveru.exe", "first"},
                                      {"readme.txt", "hello"},
                                      {"other/deep/rozivoveru.exe", "second"},
                                      {"lib\\Helper.DLL", "dll-bytes"},
                                  }));
  testing::internal::CaptureStdout();
  auto err = update::extractZip(d / "p.zip", d / "out.exe", "rozivoveru.exe");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(updtest::readFile(d / "out.exe"), "second");
  // A library travels beside the program under its last name element.
  EXPECT_EQ(updtest::readFile(d / "Helper.DLL"), "dll-bytes");
  // Only the library is announced, not the program and not the file that was passed over.
  EXPECT_EQ(out, "[Update] 提取 Helper.DLL\n");
  EXPECT_FALSE(updtest::exists(d / "readme.txt"));
}

TEST(ExtractZip, NamesAreComparedExactly) {
  TempDir d;
  // Unlike library extensions, the program's name must match in letter case too.
  updtest::writeFile(d / "p.zip", updtest::makeZip({{"ROZIVOVERU.EXE", "x"}, {"dir/Rozivoveru.exe", "y"}}));
  EXPECT_EQ(update::extractZip(d / "p.zip", d / "out.exe", "rozivoveru.exe"), "zip 中未找到 rozivoveru.exe");
  EXPECT_FALSE(updtest::exists(d / "out.exe"));

  updtest::writeFile(d / "empty.zip", updtest::makeZip({}));
  // An archive without entries opens normally, so the answer is "not found" and not an open error.
  EXPECT_EQ(update::extractZip(d / "empty.zip", d / "out.exe", "rozivoveru.exe"), "zip 中未找到 rozivoveru.exe");
}

TEST(ExtractZip, BrokenOrMissingArchives) {
  TempDir d;
  updtest::writeFile(d / "text.zip", "this is no zip at all");
  // On a success value_or gives empty text, which fails the prefix check instead of reading an
  // empty optional.
  EXPECT_THAT(update::extractZip(d / "text.zip", d / "out.exe", "rozivoveru.exe").value_or(""),
              StartsWith("打开zip失败: "));
  EXPECT_THAT(update::extractZip(d / "missing.zip", d / "out.exe", "rozivoveru.exe").value_or(""),
              StartsWith("打开zip失败: "));
  // A tar.gz handed to the zip reader is no zip either.
  updtest::writeFile(d / "tgz.zip", updtest::makeTarGz({{"rozivoveru.exe", "x"}}));
  EXPECT_THAT(update::extractZip(d / "tgz.zip", d / "out.exe", "rozivoveru.exe").value_or(""),
              StartsWith("打开zip失败: "));
  // None of the three attempts may leave an output file behind, not even an empty one.
  EXPECT_FALSE(updtest::exists(d / "out.exe"));
}

TEST(ExtractTarGz, TheFirstMatchIsUsed) {
  TempDir d;
  // The reverse of the zip rule: reading ends at the first match, so the later entry of the same
  // name has no effect.
  updtest::writeFile(d / "p.tgz", updtest::makeTarGz({
                                      {"pkg/", "", true},
                                      {"pkg/README", "r"},
                                      {"pkg/rozivoveru.exe", "first"},
                                      {"rozivoveru.exe", "second"},
                                  }));
  ASSERT_EQ(update::extractTarGz(d / "p.tgz", d / "out.exe", "rozivoveru.exe"), std::nullopt);
  EXPECT_EQ(updtest::readFile(d / "out.exe"), "first");
  // The README is not written out, and no temporary file remains beside the result.
  EXPECT_EQ(updtest::listFiles(d.path()), (std::vector<std::string>{"out.exe", "p.tgz"}));
}

TEST(ExtractTarGz, MissingEntryNotGzipAndUnreadable) {
  TempDir d;
  updtest::writeFile(d / "p.tgz", updtest::makeTarGz({{"Rozivoveru.exe", "x"}, {"a/b", "y"}}));
  // Here too the name is compared with its letter case.
  EXPECT_EQ(update::extractTarGz(d / "p.tgz", d / "out.exe", "rozivoveru.exe"), "tar.gz 中未找到 rozivoveru.exe");

  // gzip magic, then garbage: a read error before the entry counts as not found.
  updtest::writeFile(d / "bad.tgz", std::string("\x1f\x8b\x08\x00garbage-garbage-garbage", 27));
  // The first bytes look like gzip, so opening succeeds and the damage shows only while entries
  // are read. Such an error is not told apart from a package without the program.
  EXPECT_EQ(update::extractTarGz(d / "bad.tgz", d / "out.exe", "rozivoveru.exe"), "tar.gz 中未找到 rozivoveru.exe");

  // A zip lacks the gzip magic, so it fails at opening already, with an error of its own.
  updtest::writeFile(d / "zip.tgz", updtest::makeZip({{"rozivoveru.exe", "x"}}));
  auto notGzip = update::extractTarGz(d / "zip.tgz", d / "out.exe", "rozivoveru.exe");
  ASSERT_TRUE(notGzip.has_value());
  EXPECT_THAT(*notGzip, HasSubstr("gzip"));

  // A file that is not there is an open error, distinct from both cases above.
  EXPECT_THAT(update::extractTarGz(d / "none.tgz", d / "out.exe", "rozivoveru.exe").value_or(""),
              StartsWith("打开tar.gz失败: "));
  EXPECT_FALSE(updtest::exists(d / "out.exe"));
}

TEST(ExtractArchives, NamesWithDotDotCannotLeaveTheTemporaryDirectory) {
  TempDir outer;
  std::filesystem::create_directories(updtest::fsPath(outer / "tmp/inner"));
  // The target lies two levels below outer, so a "../../" entry that escaped would still land
  // inside the test's own directory, where the listings below would find it.
  const std::string dest = outer / "tmp/inner/rozivoveru.exe";
  // Climbing names with both kinds of separator, an absolute path, a name that is only dots, and a
  // folder named like the program. The order matters: the program's file comes first and the
  // folder last, so the two readers give different results.
  const std::vector<Entry> hostile = {
      {"../rozivoveru.exe", "dotdot"},
      {"../../evil.dll", "evil"},
      {"..\\..\\win.dll", "win"},
      {"/abs/path/abs.dll", "abs"},
      {"..", "dots"},
      {"../../rozivoveru.exe/", "", true},
  };
  // Both formats get the same entries, so any difference comes from the readers.
  updtest::writeFile(outer / "p.zip", updtest::makeZip(hostile));
  updtest::writeFile(outer / "p.tgz", updtest::makeTarGz(hostile));

  testing::internal::CaptureStdout();
  ASSERT_EQ(update::extractZip(outer / "p.zip", dest, "rozivoveru.exe"), std::nullopt);
  testing::internal::GetCapturedStdout();
  // Everything landed in the program's directory, by last name element; the
  // directory entry of the same name, last in the archive, wins with no content.
  EXPECT_EQ(updtest::listFiles(outer / "tmp/inner"),
            (std::vector<std::string>{"abs.dll", "evil.dll", "rozivoveru.exe", "win.dll"}));
  EXPECT_EQ(updtest::readFile(dest), "");
  // Listing from one level higher shows that nothing was written next to inner.
  EXPECT_EQ(updtest::listFiles(outer / "tmp"),
            (std::vector<std::string>{"inner/abs.dll", "inner/evil.dll", "inner/rozivoveru.exe", "inner/win.dll"}));

  // Removes what the zip left, since its libraries would otherwise be mistaken for files from the
  // tar.gz.
  std::filesystem::remove_all(updtest::fsPath(outer / "tmp/inner"));
  std::filesystem::create_directories(updtest::fsPath(outer / "tmp/inner"));
  ASSERT_EQ(update::extractTarGz(outer / "p.tgz", dest, "rozivoveru.exe"), std::nullopt);
  // The first matching entry is "../rozivoveru.exe". Only its last element is compared, and its
  // content goes to dest, not to the path in the archive.
  EXPECT_EQ(updtest::readFile(dest), "dotdot");
  // Taken from the top directory, this covers both runs: nothing reached outer itself, and the
  // tar.gz reader wrote out no libraries.
  EXPECT_EQ(updtest::listFiles(outer.path()), (std::vector<std::string>{"p.tgz", "p.zip", "tmp/inner/rozivoveru.exe"}));
}

// ---- copy and replacement ----

TEST(CopyFile, CopiesWholeAndReportsTheFirstFailure) {
  TempDir d;
  // 307207 bytes, which is no round block size, so the copy has to handle a short last piece.
  std::string big(300 * 1024 + 7, '\0');
  // 31 is odd, so each run of 256 bytes contains every byte value once, zero and line ends among
  // them; a copy that treats the data as text would change it.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  updtest::writeFile(d / "src", big);
  updtest::writeFile(d / "dst", "old content that is longer than nothing");
  // An existing destination is replaced entirely, not added to.
  ASSERT_EQ(update::copyFile(d / "src", d / "dst"), std::nullopt);
  EXPECT_EQ(updtest::readFile(d / "dst"), big);

  auto missing = update::copyFile(d / "nope", d / "dst2");
  ASSERT_TRUE(missing.has_value());
  EXPECT_THAT(*missing, StartsWith("open "));
  EXPECT_THAT(*missing, HasSubstr("nope"));
  // The source is opened first, so a missing one does not leave an empty destination.
  EXPECT_FALSE(updtest::exists(d / "dst2"));

  auto noDir = update::copyFile(d / "src", d / "no/such/dir/dst");
  ASSERT_TRUE(noDir.has_value());
  // When the destination cannot be created, the message names it, so the user can tell which side
  // failed.
  EXPECT_THAT(*noDir, HasSubstr("dst"));
}

// Stands in for the outside world in the replacement tests: it records starts, exits and reclaims,
// and decides through answers whether the new program reports back. Paths are passed to
// replaceSelfWindows() directly, so no key or program path is set here.
struct Handover {
  std::vector<std::string> started;
  std::vector<int> exits;
  // The lambdas point back to this object, so it must live longer than the hooks it gives out.
  update::UpdateHooks hooks() {
    update::UpdateHooks h;
    h.pauseBeforeExit = std::chrono::milliseconds(0);
    h.startDetached = [this](const std::string& p, const std::vector<std::string>& args) {
      // The new program has to get exactly this one argument, which tells it that an update
      // started it.
      EXPECT_EQ(args, std::vector<std::string>{update::kStartedByUpdateArg});
      started.push_back(p);
    };
    // Returns instead of ending the process, so the test can go on and look at the result.
    h.exitProcess = [this](int status) { exits.push_back(status); };
    // Read at the time of the call, so answers may be changed after the hooks are built.
    h.awaitAnswer = [this](std::chrono::milliseconds) { return answers; };
    h.reclaimInstance = [this] { ++reclaimed; };
    return h;
  }
  bool answers = true;
  int reclaimed = 0;
};

TEST(ReplaceSelf, MovesTheProgramAsideCopiesStartsAndExits) {
  TempDir d;
  updtest::writeFile(d / "prog", "old program");
  // A leftover backup must not block the update; it is replaced by the program that is moved aside
  // now.
  updtest::writeFile(d / "prog.bak", "left from an earlier update");
  updtest::writeFile(d / "new.exe", "new program");
  Handover h;
  testing::internal::CaptureStdout();
  // The steps are: move prog to prog.bak, copy new.exe to prog, start it, wait for its answer,
  // exit. The backup is the way back for as long as the answer is outstanding.
  auto err = update::replaceSelfWindows(d / "prog", d / "new.exe", h.hooks());
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(updtest::readFile(d / "prog"), "new program");
  EXPECT_EQ(updtest::readFile(d / "prog.bak"), "old program");
  EXPECT_EQ(h.started, std::vector<std::string>{d / "prog"});
  EXPECT_EQ(h.exits, std::vector<int>{0});
  EXPECT_EQ(out, "[Update] 程序退出，新版本已启动\n");
}

TEST(ReplaceSelf, ABackupStillHeldForARollbackIsLeftAlone) {
  TempDir d;
  updtest::writeFile(d / "prog", "newer program, not yet confirmed");
  updtest::writeFile(d / "prog.bak", "the way back");
  updtest::writeFile(d / "new.exe", "another program");
  // The process of the last update still waits for its new program.
  auto held = platform::TryLockFile(d / "prog.bak");
  // Two things are checked: ok() says that the attempt itself worked, *held that the lock was
  // obtained. Without a held lock the refusal below would not be tested.
  ASSERT_TRUE(held.ok() && *held) << held.error();
  Handover h;
  auto err = update::replaceSelfWindows(d / "prog", d / "new.exe", h.hooks());
  // The lock on the backup is what tells an unfinished update from an old leftover. Overwriting
  // the file now would leave the waiting process nothing to restore.
  EXPECT_EQ(err, "上一次更新尚未完成, 请稍后再试");
  EXPECT_EQ(updtest::readFile(d / "prog.bak"), "the way back");
  // Refused before anything is moved, so the program is untouched as well.
  EXPECT_EQ(updtest::readFile(d / "prog"), "newer program, not yet confirmed");
  EXPECT_TRUE(h.started.empty());

  // Once it let go, the backup is an old one and makes room.
  held->reset();
  // The same call succeeds now, which shows that the lock and not the mere existence of the backup
  // was the obstacle.
  ASSERT_EQ(update::replaceSelfWindows(d / "prog", d / "new.exe", h.hooks()), std::nullopt);
  EXPECT_EQ(updtest::readFile(d / "prog.bak"), "newer program, not yet confirmed");
  EXPECT_EQ(updtest::readFile(d / "prog"), "another program");
}

TEST(ReplaceSelf, ANewProgramThatDoesNotAnswerIsReplacedByTheOldOne) {
  TempDir d;
  updtest::writeFile(d / "prog", "old program");
  updtest::writeFile(d / "new.exe", "new program");
  Handover h;
  // Leads into the rollback: the new program is started, but the wait ends without an answer.
  h.answers = false;
  testing::internal::CaptureStdout();
  auto err = update::replaceSelfWindows(d / "prog", d / "new.exe", h.hooks());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, "新版本未能启动, 已恢复原程序");
  EXPECT_EQ(updtest::readFile(d / "prog"), "old program");
  // The backup was moved back, not copied, so its name is free again.
  EXPECT_FALSE(updtest::exists(d / "prog.bak"));
  // The new program was really started once; the rollback happens after the start and does not
  // start the old program again, as this process goes on running.
  EXPECT_EQ(h.started, std::vector<std::string>{d / "prog"});
  EXPECT_TRUE(h.exits.empty());
  // The instance name is taken back exactly once, because this process stays the active one.
  EXPECT_EQ(h.reclaimed, 1);
  // The message about exiting belongs to a success and must not appear here.
  EXPECT_EQ(out, "");
  // No temporary file is left beside the program.
  EXPECT_EQ(updtest::listFiles(d.path()), (std::vector<std::string>{"new.exe", "prog"}));
}

TEST(ReplaceSelf, RenameRefusedLeavesTheProgramAlone) {
  TempDir d;
  updtest::writeFile(d / "prog", "old program");
  updtest::writeFile(d / "new.exe", "new program");
  // The backup name is taken by a directory that cannot be replaced.
  std::filesystem::create_directories(updtest::fsPath(d / "prog.bak/keep"));
  // prog.bak is a directory with something in it, and a file cannot be renamed over that, so the
  // very first step fails.
  Handover h;
  auto err = update::replaceSelfWindows(d / "prog", d / "new.exe", h.hooks());
  ASSERT_TRUE(err.has_value());
  EXPECT_THAT(*err, StartsWith("重命名失败: "));
  // The system's reason stands in the middle and differs between platforms, so only the beginning
  // and the hint at the end are checked.
  EXPECT_THAT(*err, testing::EndsWith(", 可能是权限不足"));
  EXPECT_EQ(updtest::readFile(d / "prog"), "old program");
  // The obstacle itself is not cleared away to make room.
  EXPECT_TRUE(updtest::exists(d / "prog.bak/keep"));
  EXPECT_TRUE(h.started.empty());
  EXPECT_TRUE(h.exits.empty());

  // A program that is not there cannot be moved either.
  auto gone = update::replaceSelfWindows(d / "absent", d / "new.exe", h.hooks());
  // The same message covers a missing program, as the rename is again the step that fails.
  EXPECT_THAT(gone.value_or(""), StartsWith("重命名失败: "));
}

TEST(ReplaceSelf, CopyFailurePutsTheBackupBack) {
  TempDir d;
  updtest::writeFile(d / "prog", "old program");
  Handover h;
  // The source does not exist, but this is noticed only while copying, when prog has already been
  // renamed to prog.bak. The failure therefore has to undo that rename.
  auto err = update::replaceSelfWindows(d / "prog", d / "vanished.exe", h.hooks());
  ASSERT_TRUE(err.has_value());
  // The text after the prefix is the one copyFile() returns for a missing source.
  EXPECT_THAT(*err, StartsWith("复制新文件失败: open "));
  EXPECT_EQ(updtest::readFile(d / "prog"), "old program");
  // No backup means that it was moved back, so a later update starts from a clean state.
  EXPECT_FALSE(updtest::exists(d / "prog.bak"));
  // Nothing may be started or ended when the new file never arrived in place.
  EXPECT_TRUE(h.started.empty());
  EXPECT_TRUE(h.exits.empty());
}

TEST(ArchiveBaseName, LastElementOnly) {
  EXPECT_EQ(update::ArchiveBaseName("a/b/c.exe"), "c.exe");
  // Backslashes separate on each platform, since a package made on Windows may be unpacked on
  // Linux.
  EXPECT_EQ(update::ArchiveBaseName("a\\b\\c.exe"), "c.exe");
  // A trailing separator is dropped first, so a folder entry is matched by its own name. That is
  // how a folder called like the program can count as a match in the zip test above.
  EXPECT_EQ(update::ArchiveBaseName("dir/"), "dir");
  EXPECT_EQ(update::ArchiveBaseName("../x"), "x");
  // Nothing is left once the separators are gone, and empty text matches no program name.
  EXPECT_EQ(update::ArchiveBaseName("//"), "");
  EXPECT_EQ(update::ArchiveBaseName(""), "");
  // Dots are returned unchanged; such an entry does no harm because it neither equals the
  // program's name nor has a library's extension.
  EXPECT_EQ(update::ArchiveBaseName(".."), "..");
}

}  // namespace
