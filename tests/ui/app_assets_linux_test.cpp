// Server branding, the method setting and the update dialogs against the
// bundled server on loopback, its side files served from a temporary
// directory (--files). Linux only: under Wine the server runs outside and
// cannot be given these files.
#include <gmock/gmock.h>

#include "crypto/update_signature.h"
#include "portal_app_fixture.h"
#include "support/portal_server.h"
#include "ui/app_assets.h"
#include "ui/icon.h"

namespace {

using portaltest::StdoutTap;
using testing::HasSubstr;
using testing::StartsWith;

// The marker tells a file that cannot be read from an empty one, which would both be "" otherwise.
std::string readAll(const std::string& path) { return testsupport::FileText(path, "<missing>"); }

// Runs the app against a PortalServer that serves the directory files_. A test puts a side file
// there, calls one of the app's fetching methods, and then checks the printed lines, the files in
// the data directory and the requests the server saw.
class AssetsTest : public portaltest::PortalAppTest {
 protected:
  void SetUp() override {
    PortalAppTest::SetUp();
    files_ = platform::JoinPath({root_, "side"});
    // MakeDirs gives back an error or nothing, so false means success. The inner "files" directory
    // takes the update packages.
    ASSERT_FALSE(platform::MakeDirs(platform::JoinPath({files_, "files"}), 0755));
    testsupport::PortalServerOptions o;
    o.filesDir = files_;
    server_ = std::make_unique<testsupport::PortalServer>(o);
    auto err = server_->start();
    ASSERT_EQ(err, std::nullopt) << *err;
  }
  void TearDown() override {
    // The hooks of UpdateDialogTest capture the fixture, so they are replaced by empty ones while
    // it still exists.
    ui::SetUpdateHooks({});
    server_.reset();
    PortalAppTest::TearDown();
  }

  void sideFile(const std::string& name, const std::string& bytes) {
    ASSERT_FALSE(platform::WriteFile(platform::JoinPath({files_, name}), bytes, 0644));
  }
  std::string addr() const { return server_->addr(); }
  // Side files are fetched over plain http on port 8090, whatever scheme and portal port a test
  // hands to the app.
  std::string side(const std::string& file) const { return "http://" + addr() + ":8090/" + file; }
  std::string dataFile(const std::string& name) const { return platform::JoinPath({ui::AppDataDir(), name}); }
  int requestsFor(const std::string& path) {
    int n = 0;
    for (const auto& r : server_->requests()) n += r.value("path", "") == path;
    return n;
  }
  // Standard output once the text has appeared (the tasks print from their
  // own threads); the window's queue is drained meanwhile.
  std::string waitFor(StdoutTap& tap, const std::string& text) {
    // A time-out is recorded as a failure and the text is returned all the same. ASSERT_TRUE would
    // not compile here, as it needs a function that returns void.
    EXPECT_TRUE(ui::waitUntil([&] { return tap.has(text); })) << "never printed: " << text << "\n" << tap.text();
    return tap.text();
  }

  std::string files_;
  std::unique_ptr<testsupport::PortalServer> server_;
};

// Applies the same portal info twice. The first call starts the download and leaves the title bar
// alone; the second finds the stored file and shows it. Each step has its own tap, so the second
// check cannot match a line of the first.
TEST_F(AssetsTest, LogoIsFetchedOnceAndShownAtTheNextPortalSetting) {
  const std::string png(ui::BuiltinIconPNG());
  sideFile("logo.png", png);
  ui::App& app = makeApp();
  const discovery::PortalDiscoveryInfo info{addr(), 8080, "1", false};
  {
    StdoutTap tap;
    app.applyPortalInfo(info);
    std::string out = waitFor(tap, "[Logo] 已下载（将在下次操作时应用）\n");
    EXPECT_THAT(out, HasSubstr("[Logo] 尝试下载: " + side("logo.png") + "\n"));
    // Shown only at the next setting.
    EXPECT_FALSE(app.titleBar.logo.has_value());
    EXPECT_EQ(readAll(dataFile("logo.png")), png);
    // The other tasks started too.
    waitFor(tap, "[Setting] HTTP 404, 使用默认三个按钮\n");
    // Waiting for both lines here also keeps them out of the second tap.
    waitFor(tap, "[Update] 服务器未提供更新服务\n");
  }
  {
    StdoutTap tap;
    app.applyPortalInfo(info);
    EXPECT_THAT(tap.text(), HasSubstr("[Logo] 已更新标题栏\n"));
    ASSERT_TRUE(app.titleBar.logo.has_value());
    // The served file is the built-in icon, so the width is that of the built-in picture and shows
    // that the bytes were decoded.
    EXPECT_EQ(app.titleBar.logo->width, 64);
  }
  // The assets were asked for once in this run, and the stored logo is
  // never fetched again.
  EXPECT_EQ(requestsFor("/logo.png"), 1);
  EXPECT_EQ(requestsFor("/update.json"), 1);
  EXPECT_EQ(requestsFor("/error_msg.json"), 1);
  StdoutTap tap;
  // Called directly, downloadLogo is not held to one request per run: LogoFailuresWriteNothing
  // calls it repeatedly and gets an attempt line each time. Here the stored file is what keeps it
  // silent.
  app.downloadLogo("http", addr(), 8080);
  EXPECT_EQ(tap.text(), "");
  EXPECT_EQ(requestsFor("/logo.png"), 1);
}

TEST_F(AssetsTest, AssetTasksStartOnceEvenWhenSettingsOverlap) {
  ui::App& app = makeApp();
  StdoutTap tap;
  std::vector<std::thread> ts;
  // Four threads ask at the same moment, and the counts below must still be 1, not 4. This fails
  // if the check for an earlier start and the marking of a new one are separate steps.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { app.downloadAssets("http", addr(), 8080); });
  for (auto& t : ts) t.join();
  waitFor(tap, "[Update] 服务器未提供更新服务\n");
  waitFor(tap, "[Setting] HTTP 404, 使用默认三个按钮\n");
  // The two lines awaited above are printed after their answers came, so those requests are
  // already counted. No line is awaited for /error_msg.json, so its request is polled for instead.
  EXPECT_TRUE(ui::waitUntil([&] { return requestsFor("/error_msg.json") == 1; }));
  EXPECT_EQ(requestsFor("/update.json"), 1);
  EXPECT_EQ(requestsFor("/setting.json"), 1);
}

// A stored logo of zero bytes must neither be shown nor hold back the download, or the app would
// stay without a logo. So maybeApplyLogo leaves the title bar empty, and downloadLogo fetches the
// file and writes over the empty one.
TEST_F(AssetsTest, EmptyStoredLogoCountsAsMissing) {
  sideFile("logo.png", std::string(ui::BuiltinIconPNG()));
  ASSERT_FALSE(platform::MakeDirs(ui::AppDataDir(), 0755));
  ASSERT_FALSE(platform::WriteFile(dataFile("logo.png"), "", 0644));
  ui::App& app = makeApp();
  StdoutTap tap;
  app.maybeApplyLogo();
  EXPECT_FALSE(app.titleBar.logo.has_value());
  app.downloadLogo("http", addr(), 0);
  // A direct call has printed everything by the time it returns, so the whole output can be
  // compared without waiting.
  EXPECT_EQ(tap.text(), "[Logo] 尝试下载: " + side("logo.png") + "\n[Logo] 已下载（将在下次操作时应用）\n");
  EXPECT_EQ(readAll(dataFile("logo.png")), std::string(ui::BuiltinIconPNG()));
}

TEST_F(AssetsTest, LogoFailuresWriteNothing) {
  ui::App& app = makeApp();
  {
    // Missing on the server (404) and an empty answer: silence.
    StdoutTap tap;
    app.downloadLogo("http", addr(), 0);
    EXPECT_EQ(tap.text(), "[Logo] 尝试下载: " + side("logo.png") + "\n");
    sideFile("logo.png", "");
    app.downloadLogo("http", addr(), 0);
    // The tap holds both attempts: the 404 and the empty answer add one request line each and
    // nothing more.
    EXPECT_EQ(tap.text(), "[Logo] 尝试下载: " + side("logo.png") + "\n[Logo] 尝试下载: " + side("logo.png") + "\n");
  }
  {
    StdoutTap tap;
    app.downloadLogo("http", addr() + ":1", 0);  // nothing listens there
    // The rest of the line is the network error, whose wording is left open.
    EXPECT_THAT(tap.text(), HasSubstr("[Logo] 下载失败: "));
  }
  EXPECT_FALSE(platform::PathExists(dataFile("logo.png")));
}

TEST_F(AssetsTest, IconFromTheServerReplacesTheApplicationAndWindowIcon) {
  ui::App& app = makeApp();
  {
    // 404: nothing after the attempt line, no file.
    StdoutTap tap;
    app.downloadAppIcon("http", addr(), 0);
    EXPECT_EQ(tap.text(), "[Icon] 尝试下载: " + side("icon.png") + "\n");
    EXPECT_FALSE(platform::PathExists(dataFile("icon.png")));
    EXPECT_EQ(app.appIcon.name, "icon.png");
  }
  // The added suffix makes the bytes differ from the built-in icon, so the checks below show that
  // the server's copy is in use.
  const std::string serverIcon = std::string(ui::BuiltinIconPNG()) + "-server";
  sideFile("icon.png", serverIcon);
  {
    StdoutTap tap;
    app.downloadAppIcon("http", addr(), 0);
    EXPECT_EQ(tap.text(), "[Icon] 尝试下载: " + side("icon.png") + "\n[Icon] 已更新\n");
  }
  EXPECT_EQ(readAll(dataFile("icon.png")), serverIcon);
  // The file on disk is called icon.png, but the icon in use is named server_icon.png, which tells
  // it from the built-in one checked above.
  EXPECT_EQ(app.appIcon.name, "server_icon.png");
  EXPECT_EQ(app.appIcon.bytes, serverIcon);
  EXPECT_EQ(app.windowIcon.name, "server_icon.png");
  EXPECT_EQ(app.windowIcon.bytes, serverIcon);
  // Present now: not fetched again.
  StdoutTap tap;
  app.downloadAppIcon("http", addr(), 0);
  EXPECT_EQ(tap.text(), "");
}

TEST_F(AssetsTest, SettingDocumentVariants) {
  // One answer for setting.json and what becomes of the radio. The value "802.1X,portal" shows two
  // rules: names match whatever their case, and they are offered in the app's own order, so Portal
  // comes first and is selected.
  struct Case {
    std::optional<std::string> body;  // none: 404
    std::string printed;              // after the request line
    std::vector<std::string> offered;
    std::string selected;
  };
  const std::vector<std::string> all = {"Portal", "PPPoE", "802.1X"};
  const Case cases[] = {
      {"", "", all, "Portal"},
      {"{}", "[Setting] auth_type=\"\"\n", all, "Portal"},
      {R"({"auth_type": 5})", "[Setting] 解析失败: ", all, "Portal"},
      {R"({"auth_type": "PPPoE"})", "[Setting] auth_type=\"PPPoE\"\n", {"PPPoE"}, "PPPoE"},
      {R"({"auth_type": "802.1X,portal"})", "[Setting] auth_type=\"802.1X,portal\"\n", {"Portal", "802.1X"}, "Portal"},
      {std::nullopt, "[Setting] HTTP 404, 使用默认三个按钮\n", all, "Portal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.value_or("(404)"));
    ui::App& app = makeApp();
    app.assetsDownloaded = true;
    // Each case needs a new app still on Portal, or the choice made by the case before would hide
    // a missing change.
    ASSERT_EQ(app.protocolRadio.selected, "Portal");
    if (c.body) {
      sideFile("setting.json", *c.body);
    } else {
      // Side files stay from case to case, so the one written before has to go for the server to
      // answer 404.
      std::filesystem::remove(platform::JoinPath({files_, "setting.json"}));
    }
    StdoutTap tap;
    app.fetchAuthTypeSetting("http", addr(), 8080);
    // Runs what the fetch has queued for the window before the widgets are looked at.
    ui::runPending();
    const std::string head = "[Setting] 获取认证类型配置: " + side("setting.json") + "\n";
    // An expected text that ends in a newline is compared whole. Otherwise it is a prefix: the
    // parse failure goes on with the parser's own message, and an empty document leaves the rest
    // open.
    if (c.printed.empty() || c.printed.back() != '\n') {
      EXPECT_THAT(tap.text(), StartsWith(head + c.printed));
    } else {
      EXPECT_EQ(tap.text(), head + c.printed);
    }
    EXPECT_EQ(app.protocolRadio.options, c.offered);
    EXPECT_EQ(app.protocolRadio.selected, c.selected);
    // The change handler ran for PPPoE: the server field is disabled.
    EXPECT_EQ(app.serverEntry.enabled, c.selected == "Portal");
  }
  ui::App& app = makeApp();
  StdoutTap tap;
  app.fetchAuthTypeSetting("http", addr() + ":1", 8080);
  EXPECT_THAT(tap.text(), HasSubstr("[Setting] 获取失败(使用默认三个按钮): "));
}

// ---- the update dialogs ----

class UpdateDialogTest : public AssetsTest {
 protected:
  // Makes a key pair for the test and points the updater at a dummy program under root_. The hooks
  // stand in for starting the new program, waiting for its answer and ending the process, so a
  // complete update can run inside the test.
  void SetUp() override {
    AssetsTest::SetUp();
    auto keys = crypto::GenerateUpdateKeyPair();
    ASSERT_TRUE(keys.ok());
    keys_ = *keys;
    prog_ = platform::JoinPath({root_, "install", "rozivoveru"});
    ASSERT_FALSE(platform::MakeDirs(platform::JoinPath({root_, "install"}), 0755));
    ASSERT_FALSE(platform::WriteFile(prog_, "old program", 0755));
    update::UpdateHooks h;
    h.publicKey = keys_.publicB64;
    h.executablePath = prog_;
    h.pauseBeforeExit = std::chrono::milliseconds(0);
    h.startDetached = [this](const std::string& p, const std::vector<std::string>&) {
      // The install goes on while the test polls exits(), so the hooks and the test share both
      // lists under mu_.
      std::lock_guard<std::mutex> lock(mu_);
      started_.push_back(p);
    };
    h.exitProcess = [this](int status) {
      std::lock_guard<std::mutex> lock(mu_);
      exits_.push_back(status);
    };
    // No new program really starts here: it counts as having answered.
    h.awaitAnswer = [](std::chrono::milliseconds) { return true; };
    ui::SetUpdateHooks(h);
  }
  void publish(const std::string& name, const std::string& bytes, const std::string& version) {
    sideFile("files/" + name, bytes);
    // The version and the platform key "3" are signed along with the bytes; the test that installs
    // a package names the same two in update.json. The signature is served beside the package,
    // with ".sig" added to its name.
    auto sig = crypto::SignUpdatePackage(keys_.privatePem, version, "3", bytes);
    ASSERT_TRUE(sig.ok());
    sideFile("files/" + name + ".sig", *sig);
  }
  // Takes mu_ itself, so it must not be called by a thread that already holds it: std::mutex
  // cannot be locked twice.
  size_t exits() {
    std::lock_guard<std::mutex> lock(mu_);
    return exits_.size();
  }

  crypto::UpdateKeyPair keys_;
  std::string prog_;
  std::mutex mu_;
  std::vector<std::string> started_;
  std::vector<int> exits_;
};

TEST_F(UpdateDialogTest, SameVersionIsUpToDate) {
  sideFile("update.json", R"({"version":"1.1.3"})");
  ui::App& app = makeApp();
  StdoutTap tap;
  // The portal is given as https on port 8443, yet the expected line names the plain http address
  // on 8090.
  app.checkForUpdate("https", addr(), 8443);
  EXPECT_EQ(tap.text(), "[Update] 检查: " + side("update.json") +
                            "\n[Update] 服务端版本: 1.1.3, 当前: 1.1.3\n[Update] 已是最新版本\n");
  EXPECT_TRUE(app.dialogs.empty());
}

TEST_F(UpdateDialogTest, WithoutAnUpdateKeyANewerVersionIsOnlyNamedOnTheConsole) {
  // A build without the publisher's key could never install a package:
  // nothing is offered, the console says why.
  sideFile("update.json", R"({"version":"1.2.0"})");
  update::UpdateHooks h;
  // A key of one space is set but blank, and must count as no key. These hooks replace the ones
  // from SetUp, valid key included.
  h.publicKey = std::string(" ");
  ui::SetUpdateHooks(h);
  ui::App& app = makeApp();
  StdoutTap tap;
  app.checkForUpdate("http", addr(), 8080);
  ui::runPending();
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_THAT(tap.text(), HasSubstr("[Update] 发现新版本 1.2.0, 但本程序未配置更新公钥, 无法安装\n"));
  EXPECT_EQ(requestsFor("/files/rozivoveru-linux-x86.tar.gz"), 0);
}

TEST_F(UpdateDialogTest, DismissingDownloadsNothing) {
  sideFile("update.json", R"({"version":"1.2.0"})");
  ui::App& app = makeApp();
  app.checkForUpdate("http", addr(), 8080);
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs[0].kind, ui::Dialog::Kind::Confirm);
  EXPECT_EQ(app.dialogs[0].title, "发现新版本");
  EXPECT_EQ(app.dialogs[0].message, "当前版本: 1.1.3\n新版本: 1.2.0\n是否立即更新?");
  app.answerDialog(false);
  EXPECT_TRUE(app.dialogs.empty());
  // A download that started wrongly would need a moment to reach the server, so a count of 0 taken
  // at once would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ui::runPending();
  EXPECT_EQ(requestsFor("/files/rozivoveru-linux-x86.tar.gz"), 0);
  EXPECT_EQ(app.infoLabel.text, "");
}

// Confirming starts the install, which stops at the 404 for the ".sig" file. The program must be
// left as it was and the process must not be told to exit.
TEST_F(UpdateDialogTest, AFailedInstallShowsTheErrorAndTheMessageLine) {
  sideFile("update.json", R"({"version":"1.2.0"})");
  // The package is there, its signature is not.
  sideFile("files/rozivoveru-linux-x86.tar.gz", "bytes");
  ui::App& app = makeApp();
  StdoutTap tap;
  app.checkForUpdate("http", addr(), 8080);
  ASSERT_EQ(app.dialogs.size(), 1u);
  app.answerDialog(true);
  ASSERT_TRUE(ui::waitUntil([&] { return app.infoLabel.text == "更新失败"; })) << tap.text();
  const std::string err = "更新包签名校验失败: 签名文件获取失败: HTTP 404";
  EXPECT_THAT(tap.text(), HasSubstr("[Update] 安装失败: " + err + "\n"));
  // The confirm dialog went away when it was answered, so the one dialog left is the error.
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs[0].kind, ui::Dialog::Kind::Error);
  EXPECT_EQ(app.dialogs[0].message, "更新失败: " + err);
  EXPECT_EQ(readAll(prog_), "old program");
  EXPECT_EQ(exits(), 0u);
}

TEST_F(UpdateDialogTest, AConfirmedUpdateReplacesTheProgram) {
  // The manifest names a bare program for this platform.
  publish("new-build", "#!/bin/sh\necho 1.2.0\n", "1.2.0");
  // The entry under "3" gives the package's own URL, so a plain script is installed here in place
  // of the .tar.gz the other tests name.
  sideFile("update.json", "{\"version\":\"1.2.0\",\"platforms\":{\"3\":\"" + side("files/new-build") + "\"}}");
  ui::App& app = makeApp();
  StdoutTap tap;
  app.checkForUpdate("http", addr(), 8080);
  ASSERT_EQ(app.dialogs.size(), 1u);
  app.answerDialog(true);
  // The checks below rely on the exit being the last step: once it is recorded, the program has
  // been replaced and the new one started. The hook returns, so the test goes on.
  ASSERT_TRUE(ui::waitUntil([&] { return exits() == 1; })) << tap.text();
  // A successful update writes no further message, so the label still shows the download text.
  EXPECT_EQ(app.infoLabel.text, "正在下载更新...");
  EXPECT_EQ(readAll(prog_), "#!/bin/sh\necho 1.2.0\n");
  // The replaced program is kept beside the new one, with ".bak" added to its name.
  EXPECT_EQ(readAll(prog_ + ".bak"), "old program");
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(started_, std::vector<std::string>{prog_});
  EXPECT_EQ(exits_, std::vector<int>{0});
}

}  // namespace
