// The update check and the whole download-and-install path against the
// bundled server on loopback: update.json and the packages (with their
// signatures) are real files in a temporary directory served by --files.
// The program being replaced is a file in another temporary directory; the
// start of the new program and the end of the process are recorded instead
// of done. Linux only: under Wine the bundled server runs outside and cannot
// be given these files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/update_signature.h"
#include "net/http.h"
#include "support/portal_server.h"
#include "support/temp_dir.h"
#include "update/updater.h"
#include "update_packages.h"

using testing::HasSubstr;
using testing::StartsWith;
using testsupport::TempDir;

namespace {

// Each test gets its own server, key pair and two directories: files_ is what the server hands
// out, install_ holds the program to be replaced. A test publishes packages, runs install() with
// hooks that record instead of act, and then compares the disk and the recorded calls through
// expectInstalled() or expectUntouched().
class UpdateServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The packages lie in a "files" folder below the served root, while update.json lies in the
    // root itself; both have to match the URLs the updater asks for.
    std::filesystem::create_directories(files_ / "files");
    testsupport::PortalServerOptions o;
    o.filesDir = files_.path();
    server_ = std::make_unique<testsupport::PortalServer>(o);
    auto err = server_->start();
    // A failed assertion here ends SetUp, and GoogleTest then skips the test body, so no test runs
    // without a server or a key.
    ASSERT_EQ(err, std::nullopt) << *err;
    auto keys = crypto::GenerateUpdateKeyPair();
    ASSERT_TRUE(keys.ok());
    keys_ = *keys;
  }

  std::string addr() const { return server_->addr(); }
  std::string fileURL(const std::string& name) const { return "http://" + addr() + ":8090/files/" + name; }

  void manifest(const std::string& body) { updtest::writeFile(files_ / "update.json", body); }

  // Publishes a package under files/ with the signature of the given
  // version and platform (by default made with this test's key).
  void publish(const std::string& name, const std::string& bytes, const std::string& version,
               const std::string& platform, const std::string* privatePem = nullptr) {
    // The package is written byte for byte as it is signed below; verification hashes the
    // downloaded bytes, so one changed byte would break the signature.
    updtest::writeFile(files_ / ("files/" + name), bytes);
    auto sig = crypto::SignUpdatePackage(privatePem ? *privatePem : keys_.privatePem, version, platform, bytes);
    ASSERT_TRUE(sig.ok()) << sig.error();
    // The signature is stored with a line end, as a text file would have it; verification accepts
    // that.
    updtest::writeFile(files_ / ("files/" + name + ".sig"), *sig + "\n");
  }

  // The program being replaced, its hooks, and what they recorded.
  std::string prog() const { return install_ / "rozivoveru"; }
  // Builds a fresh set of hooks for one install. The lambdas hold this, so they write into the
  // fixture and must not outlive the test. currentVersion is left at its default; tests about the
  // version order set it themselves.
  update::UpdateHooks hooks() {
    update::UpdateHooks h;
    h.publicKey = keys_.publicB64;
    h.executablePath = prog();
    // No waiting before the recorded exit, which keeps the tests quick.
    h.pauseBeforeExit = std::chrono::milliseconds(0);
    h.packageTimeoutMs = 10000;
    h.signatureTimeoutMs = 10000;
    // Records the path in started_ and the moment in events_; the first answers what was started,
    // the second in which order relative to the instance name.
    h.startDetached = [this](const std::string& p, const std::vector<std::string>&) {
      started_.push_back(p);
      events_.push_back("start");
    };
    // Unlike a real exit this returns, so DownloadAndInstall also returns and its result can be
    // checked.
    h.exitProcess = [this](int status) { exits_.push_back(status); };
    h.releaseInstance = [this] { events_.push_back("release"); };
    h.reclaimInstance = [this] { events_.push_back("reclaim"); };
    // The flag is read when the hook is called, not when hooks() is built, and the given waiting
    // time is ignored, so a rollback test does not wait.
    h.awaitAnswer = [this](std::chrono::milliseconds) {
      events_.push_back("await");
      return newProgramAnswers_;
    };
    return h;
  }

  // Shorthand with the default hooks, for tests that change none of them.
  common::MaybeError install(const std::string& url, const std::string& version, const std::string& platform,
                             std::string* out = nullptr) {
    return install(url, version, platform, hooks(), out);
  }
  common::MaybeError install(const std::string& url, const std::string& version, const std::string& platform,
                             const update::UpdateHooks& h, std::string* out = nullptr) {
    // Each call starts again from "old program", so a second install in one test also leaves that
    // text in the backup. What earlier calls recorded and an earlier .bak file are not cleared.
    updtest::writeFile(prog(), "old program");
    // The capture is closed right after the call, before any assertion, so the updater's messages
    // are kept apart from the test's own output.
    testing::internal::CaptureStdout();
    auto err = update::DownloadAndInstall(url, version, platform, h);
    std::string printed = testing::internal::GetCapturedStdout();
    if (out) *out = printed;
    return err;
  }

  // The state after a refusal. Comparing the whole file list, not just the program, also catches a
  // forgotten backup or temporary file beside it.
  void expectUntouched() {
    EXPECT_EQ(updtest::readFile(prog()), "old program");
    EXPECT_EQ(updtest::listFiles(install_.path()), std::vector<std::string>{"rozivoveru"});
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(exits_.empty());
  }
  // The state after a success: new content under the program's name, the old one under .bak,
  // exactly one start and one exit with status 0. Because whole vectors are compared, records of
  // an earlier install have to be cleared first.
  void expectInstalled(const std::string& content) {
    EXPECT_EQ(updtest::readFile(prog()), content);
    EXPECT_EQ(updtest::readFile(prog() + ".bak"), "old program");
    EXPECT_EQ(started_, std::vector<std::string>{prog()});
    EXPECT_EQ(exits_, std::vector<int>{0});
  }

  TempDir files_;
  TempDir install_;
  // Created in SetUp because it needs the options. Being declared after files_, it is destroyed
  // before that directory.
  std::unique_ptr<testsupport::PortalServer> server_;
  crypto::UpdateKeyPair keys_;
  std::vector<std::string> started_;
  std::vector<int> exits_;
  // One common list for release, start, await and reclaim, since separate lists could not show
  // their order.
  std::vector<std::string> events_;
  bool newProgramAnswers_ = true;
};

// ---- CheckUpdate ----

TEST_F(UpdateServerTest, CheckUpdateAnswers) {
  struct Case {
    std::string manifest;  // empty: no update.json (404)
    std::string platform;
    bool hasUpdate;
    std::string url;    // expected DownloadURL ("{table}" + package for the built-in table)
    std::string error;  // expected error prefix
  };
  const std::string table = "http://" + addr() + ":8090/files/";
  // Versions are compared as text here: "1.1.10" is no update over "1.1.3", as "1" sorts before
  // "3" at the fifth character, and its URL is not reported either. When there is an update, a URL
  // in the manifest is used as given, and an empty or absent one falls back to the built-in table.
  // Platform 9 is in neither, which is an error rather than "no update".
  const Case cases[] = {
      {R"({"version":"1.1.3"})", "2", false, "", ""},
      {R"({"version":"1.1.10","platforms":{"2":"http://x/y.zip"}})", "2", false, "", ""},
      {R"({"version":""})", "2", false, "", ""},
      {R"({"version":"1.2"})", "2", true, table + "rozivoveru-win10.zip", ""},
      {R"({"version":"1.2","platforms":{"2":""}})", "2", true, table + "rozivoveru-win10.zip", ""},
      {R"({"Version":"1.2","PLATFORMS":{"3":""}})", "3", true, table + "rozivoveru-linux-x86.tar.gz", ""},
      {R"({"version":"1.2","platforms":{"2":"http://127.0.0.9:1/p.tar.gz"}})", "2", true, "http://127.0.0.9:1/p.tar.gz",
       ""},
      {R"({"version":"1.2","platforms":{}})", "9", false, "", "未找到平台 9 的更新包"},
      {R"({"version":"1.2","platforms":{"2":"http://h/a.zip"}})", "9", false, "", "未找到平台 9 的更新包"},
      {R"({"version":"1.2"} and then anything)", "5", true, table + "rozivoveru-linux-la64.tar.gz", ""},
      {R"({"version":1.2})", "2", false, "", "更新清单格式错误: "},
      {R"({"version":"1.2","platforms":{"2":7}})", "2", false, "", "更新清单格式错误: "},
      {"<html>", "2", false, "", "更新清单格式错误: "},
      {"", "2", false, "", "服务器未提供更新服务"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest + " / platform " + c.platform);
    // The file of the previous round would still be served, so it has to go for the server to
    // answer 404.
    if (c.manifest.empty()) {
      std::filesystem::remove(files_ / "update.json");
    } else {
      manifest(c.manifest);
    }
    auto r = update::CheckUpdate(addr(), 8090, "1.1.3", c.platform);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), StartsWith(c.error));
      // A failed result has no value to look at, so the checks below are only for successes.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->HasUpdate, c.hasUpdate);
    EXPECT_EQ(r->DownloadURL, c.url);
    // NewVersion is filled only when there is an update; otherwise it stays empty even though the
    // server named a version.
    EXPECT_EQ(r->NewVersion, c.hasUpdate ? "1.2" : "");
  }
}

TEST_F(UpdateServerTest, CheckUpdatePrintsAndReportsServerFaults) {
  manifest(R"({"version":"1.1.3"})");
  testing::internal::CaptureStdout();
  auto same = update::CheckUpdate(addr(), 8090, "1.1.3", "2");
  // Both lines are compared whole: the address asked, then the server's version beside the
  // program's own.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Update] 检查: http://" + addr() + ":8090/update.json\n[Update] 服务端版本: 1.1.3, 当前: 1.1.3\n");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->HasUpdate);

  // The scenario answers this path itself, so the update.json written above no longer counts. A
  // status other than 404 is reported with its number.
  ASSERT_EQ(server_->setScenario({{"routes", {{"/update.json", {{"status", 503}, {"body", "busy"}}}}}}), std::nullopt);
  EXPECT_EQ(update::CheckUpdate(addr(), 8090, "1.1.3", "2").error(), "更新服务异常 (HTTP 503)");

  // A redirect is followed.
  updtest::writeFile(files_ / "moved.json", R"({"version":"2.0"})");
  // The Location is relative to the server's root, so the second request reaches the file written
  // just above.
  ASSERT_EQ(server_->setScenario(
                {{"routes",
                  {{"/update.json", {{"status", 302}, {"headers", {{"Location", "/moved.json"}}}, {"body", ""}}}}}}),
            std::nullopt);
  auto moved = update::CheckUpdate(addr(), 8090, "1.1.3", "3");
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->NewVersion, "2.0");

  // Nothing listens on that port.
  auto down = update::CheckUpdate(addr(), 1, "1.1.3", "2");
  EXPECT_THAT(down.error(), StartsWith("无法获取更新清单: "));

  // Ports 80 and 443 are left out of the URL.
  for (int port : {80, 443}) {
    // The outcome of the check is ignored; only the printed address matters, and it is printed
    // before the request is known to succeed or fail.
    testing::internal::CaptureStdout();
    (void)update::CheckUpdate(addr(), port, "1.1.3", "2");
    EXPECT_THAT(testing::internal::GetCapturedStdout(),
                StartsWith("[Update] 检查: http://" + addr() + "/update.json\n"));
  }
}

// ---- DownloadAndInstall ----

TEST_F(UpdateServerTest, InstallsATarGzEvenForTheWindowsPlatformKey) {
  const std::string script = "#!/bin/sh\necho new\n";
  // Platform 2 has a zip in the built-in table, yet the ".tar.gz" in the URL decides how the
  // package is opened. Of the two matching entries the first is installed, so "second" must not
  // appear.
  publish("p.tar.gz", updtest::makeTarGz({{"pkg/rozivoveru.exe", script}, {"rozivoveru.exe", "second"}}), "1.2.0", "2");
  std::string out;
  auto err = install(fileURL("p.tar.gz"), "1.2.0", "2", &out);
  ASSERT_EQ(err, std::nullopt) << *err << "\n" << out;
  expectInstalled(script);
  EXPECT_THAT(out, StartsWith("[Update] 下载: " + fileURL("p.tar.gz") + "\n[Update] 当前: " + prog() + " → 新: "));
  // The path of the new program ends in rozivoveru.exe, the name searched for in the package,
  // although the installed program has another name.
  EXPECT_THAT(out, HasSubstr("rozivoveru.exe\n[Update] 程序退出，新版本已启动\n"));
  auto perms = std::filesystem::status(prog()).permissions();
  // The archive entry is written with mode 0644, so the execute bit has to come from the
  // installing step; without it the new program could not be started on Linux.
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
}

TEST_F(UpdateServerTest, InstallsFromAZipWithTheProgramInAFolder) {
  // The folder entry and the prefix "app/" must not matter: the program is found by the last
  // element of its name.
  publish("rozivoveru-win10.zip", updtest::makeZip({{"app/", "", true}, {"app/rozivoveru.exe", "new exe"}}), "1.2.0",
          "2");
  std::string out;
  ASSERT_EQ(install(fileURL("rozivoveru-win10.zip"), "1.2.0", "2", &out), std::nullopt) << out;
  expectInstalled("new exe");
  // The backup stays after a success, and nothing else is left beside the program.
  EXPECT_EQ(updtest::listFiles(install_.path()), (std::vector<std::string>{"rozivoveru", "rozivoveru.bak"}));
  // The name was handed to the new program before it started, and the old
  // one ended only once the new one answered.
  EXPECT_EQ(events_, (std::vector<std::string>{"release", "start", "await"}));
}

TEST_F(UpdateServerTest, APackageWithLibrariesIsRefused) {
  // The program is one executable; a library beside it would be loaded by
  // it without being put in place and rolled back with it.
  publish("rozivoveru-win10.zip",
          updtest::makeZip({{"app/rozivoveru.exe", "new exe"}, {"app/libz.dll", "z"}, {"../../../evil.DLL", "evil"}}),
          "1.2.0", "2");
  std::string out;
  auto err = install(fileURL("rozivoveru-win10.zip"), "1.2.0", "2", &out);
  ASSERT_TRUE(err.has_value()) << out;
  // The message names the first library by its last name element, without "app/". The refusal
  // depends on the package's content, since its signature is valid.
  EXPECT_EQ(*err, "更新包含有库文件 libz.dll, 不安装: 本程序是单个可执行文件");
  expectUntouched();
  // Where "../" entries could have led if their names were joined to the program's directory.
  EXPECT_FALSE(updtest::exists(install_.path() + "/../evil.DLL"));
}

TEST_F(UpdateServerTest, ANewProgramThatNeverAnswersIsRolledBack) {
  publish("p.tar.gz", updtest::makeTarGz({{"rozivoveru.exe", "new but broken"}}), "1.2.0", "3");
  // Set before install(), so the recorded await hook reports that no answer came.
  newProgramAnswers_ = false;
  std::string out;
  auto err = install(fileURL("p.tar.gz"), "1.2.0", "3", &out);
  EXPECT_EQ(err, "新版本未能启动, 已恢复原程序") << out;
  // The old program is back under its name and keeps the one-client name;
  // this process did not end.
  EXPECT_EQ(updtest::readFile(prog()), "old program");
  EXPECT_EQ(updtest::listFiles(install_.path()), std::vector<std::string>{"rozivoveru"});
  // Compared with a success there is one more step: the name given away before the start is taken
  // back, and only after the wait has failed.
  EXPECT_EQ(events_, (std::vector<std::string>{"release", "start", "await", "reclaim"}));
  EXPECT_TRUE(exits_.empty());
  EXPECT_THAT(out, testing::Not(HasSubstr("程序退出")));
}

TEST_F(UpdateServerTest, AnOlderOrEqualSignedPackageIsNotInstalled) {
  // Validly signed for what it says it is, and still not newer than the
  // program: nothing is fetched, nothing changes.
  const std::string tgz = updtest::makeTarGz({{"rozivoveru.exe", "older"}});
  struct Case {
    std::string version, current;
  };
  const Case cases[] = {{"1.1.9", "1.1.10"},   {"1.1.10", "1.1.10"}, {"1.1.10.0", "1.1.10"},
                        {"1.2-rc1", "1.1.10"}, {"v1.2", "1.1.10"},   {"1.2", "1.1.10-dev"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " over " + c.current);
    publish("p.tar.gz", tgz, c.version, "3");
    ASSERT_EQ(server_->reset(), std::nullopt);
    auto h = hooks();
    // Without this line the install would run with the default of the hooks and not be measured
    // against the version of the case.
    h.currentVersion = c.current;
    auto err = install(fileURL("p.tar.gz"), c.version, "3", h);
    EXPECT_EQ(err, "更新包的版本不比当前版本 " + c.current + " 新, 不安装");
    expectUntouched();
    // Neither the package nor its .sig may have been asked for: the versions are compared before
    // any download.
    for (const auto& r : server_->requests()) EXPECT_THAT(r.value("path", ""), testing::Not(StartsWith("/files/")));
  }
  // The same package as a newer one goes in.
  publish("p.tar.gz", tgz, "1.1.11", "3");
  auto h = hooks();
  h.currentVersion = "1.1.10";
  EXPECT_EQ(install(fileURL("p.tar.gz"), "1.1.11", "3", h), std::nullopt);
  expectInstalled("older");
}

TEST_F(UpdateServerTest, CapitalZipOrAQueryStringMeansTheBareProgram) {
  const std::string zip = updtest::makeZip({{"rozivoveru.exe", "inside"}});
  publish("P.ZIP", zip, "1.2.0", "2");
  // Only a lower-case ending selects the zip reader. "P.ZIP" is therefore taken as the program
  // itself, and the archive's bytes are installed unopened, which is why zip and not "inside" is
  // expected.
  ASSERT_EQ(install(fileURL("P.ZIP"), "1.2.0", "2"), std::nullopt);
  expectInstalled(zip);

  // expectInstalled() compares the full records, so the start and exit of the first install would
  // make the second check fail.
  started_.clear();
  exits_.clear();
  publish("q.zip", zip, "1.2.0", "2");
  // The URL now ends in "?v=1.2.0" and not in ".zip", so again the bytes are installed as they
  // are.
  ASSERT_EQ(install(fileURL("q.zip") + "?v=1.2.0", "1.2.0", "2"), std::nullopt);
  expectInstalled(zip);
  // The signature was asked for before the query string.
  bool askedSig = false;
  // The recorded path has no query string; ".sig" must therefore be part of the path and not
  // follow "1.2.0".
  for (const auto& r : server_->requests()) {
    if (r.value("path", "") == "/files/q.zip.sig") askedSig = true;
  }
  EXPECT_TRUE(askedSig);
}

TEST_F(UpdateServerTest, TheFormIsChosenByTheRequestedUrlNotTheRedirectTarget) {
  const std::string tgz = updtest::makeTarGz({{"rozivoveru.exe", "from tar"}});
  // The ending "bin" would mean a bare program; only the requested name go.tar.gz says that this
  // is an archive.
  publish("real.bin", tgz, "1.2.0", "3");
  // The signature of the requested name lies beside it, the bytes come
  // through the redirect.
  updtest::writeFile(files_ / "files/go.tar.gz.sig", updtest::readFile(files_ / "files/real.bin.sig"));
  ASSERT_EQ(
      server_->setScenario(
          {{"routes",
            {{"/files/go.tar.gz", {{"status", 302}, {"headers", {{"Location", "/files/real.bin"}}}, {"body", ""}}}}}}),
      std::nullopt);
  // The copied signature fits because it covers version, platform and the digest of the bytes, but
  // not the file's name.
  ASSERT_EQ(install(fileURL("go.tar.gz"), "1.2.0", "3"), std::nullopt);
  expectInstalled("from tar");
}

TEST_F(UpdateServerTest, RefusedPackagesLeaveEverythingAsItWas) {
  const std::string tgz = updtest::makeTarGz({{"rozivoveru.exe", "evil"}});
  auto stranger = crypto::GenerateUpdateKeyPair();
  ASSERT_TRUE(stranger.ok());
  publish("other-key.tar.gz", tgz, "1.2.0", "3", &stranger->privatePem);
  publish("old.tar.gz", tgz, "1.1.9", "3");  // an old package offered as newer
  publish("win.tar.gz", tgz, "1.2.0", "2");  // another platform's package
  // Written directly instead of through publish(), so that no .sig file lies beside it.
  updtest::writeFile(files_ / "files/nosig.tar.gz", tgz);
  // This one and garbage.tar.gz are correctly signed for the version and platform asked for, so
  // they pass verification and must fail at unpacking.
  publish("caps.zip", updtest::makeZip({{"dir/Rozivoveru.exe", "x"}}), "1.2.0", "3");
  publish("garbage.tar.gz", "not an archive", "1.2.0", "3");
  updtest::writeFile(files_ / "files/badsig.tar.gz", tgz);
  updtest::writeFile(files_ / "files/badsig.tar.gz.sig", "@@@@\n");

  struct Case {
    std::string url;
    std::string error;  // prefix
  };
  // The cases fail at different stages: at the download, at the signature, at the unpacking. For
  // the second and third the mismatch arises because install() below asks for 1.2.0 on platform 3,
  // and that is the text the signature is checked against, not what the package was signed for.
  const Case cases[] = {
      {fileURL("other-key.tar.gz"), "更新包签名校验失败: 签名不匹配"},
      {fileURL("old.tar.gz"), "更新包签名校验失败: 签名不匹配"},
      {fileURL("win.tar.gz"), "更新包签名校验失败: 签名不匹配"},
      {fileURL("nosig.tar.gz"), "更新包签名校验失败: 签名文件获取失败: HTTP 404"},
      {fileURL("badsig.tar.gz"), "更新包签名校验失败: 签名格式错误"},
      {fileURL("caps.zip"), "zip 中未找到 rozivoveru.exe"},
      {fileURL("garbage.tar.gz"), "解压tar.gz失败: "},
      {fileURL("absent.tar.gz"), "下载失败 (HTTP 404)"},
      {"http://" + addr() + ":1/p.tar.gz", "下载更新失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string out;
    auto err = install(c.url, "1.2.0", "3", &out);
    ASSERT_TRUE(err.has_value()) << out;
    EXPECT_THAT(*err, StartsWith(c.error));
    // Checked after each case, so the first package that leaves a trace is named by the scoped
    // trace.
    expectUntouched();
  }
}

TEST_F(UpdateServerTest, ABuildWithoutAKeyFetchesNothing) {
  publish("p.tar.gz", updtest::makeTarGz({{"rozivoveru.exe", "x"}}), "1.2.0", "3");
  auto h = hooks();
  h.publicKey = "";
  ASSERT_EQ(server_->reset(), std::nullopt);
  EXPECT_EQ(install(fileURL("p.tar.gz"), "1.2.0", "3", h), "更新包签名校验失败: 未配置更新公钥");
  expectUntouched();
  // The missing key is noticed before the download, so neither the package nor its signature is
  // requested.
  for (const auto& r : server_->requests()) EXPECT_THAT(r.value("path", ""), testing::Not(StartsWith("/files/")));
}

TEST_F(UpdateServerTest, HostileEntryNamesStayInTheTemporaryDirectory) {
  // "../../rozivoveru" is the installed program's own name, but its last element lacks ".exe" and
  // so does not match the name searched for; the second entry is the one installed.
  publish("p.zip", updtest::makeZip({{"../../rozivoveru", "overwrite the program?"}, {"x/rozivoveru.exe", "good"}}),
          "1.2.0", "3");
  ASSERT_EQ(install(fileURL("p.zip"), "1.2.0", "3"), std::nullopt);
  expectInstalled("good");
  // No additional file appeared beside the program and its backup.
  EXPECT_EQ(updtest::listFiles(install_.path()), (std::vector<std::string>{"rozivoveru", "rozivoveru.bak"}));
}

}  // namespace
