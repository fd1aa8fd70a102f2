// What the portal-settings tests of the window share: a private settings
// and data directory per test, probes pointed at loopback, an App without a
// window, and standard output read while background tasks still write to it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "ui/app.h"
#include "ui/dispatch.h"

namespace portaltest {

// Standard output goes to a file for the life of the object, so a test can
// look at what background tasks printed so far without ending the capture.
class StdoutTap {
 public:
  StdoutTap() {
    path_ = dir_ / "stdout.txt";
    std::fflush(stdout);
    saved_ = dup(1);
#ifdef _WIN32
    // Binary, as the program's own standard output: in text mode the C
    // runtime would write every "\n" as "\r\n".
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_BINARY, 0600);
#else
    int fd = open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
#endif
    dup2(fd, 1);
    close(fd);
  }
  // What was captured goes on to the real standard output, so failure
  // messages written meanwhile are not lost.
  ~StdoutTap() {
    const std::string captured = text();
    dup2(saved_, 1);
    close(saved_);
    std::fwrite(captured.data(), 1, captured.size(), stdout);
    std::fflush(stdout);
  }
  StdoutTap(const StdoutTap&) = delete;
  StdoutTap& operator=(const StdoutTap&) = delete;

  std::string text() const {
    std::fflush(stdout);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  testsupport::TempDir dir_{"roz-portal-stdout"};
  std::string path_;
  int saved_ = -1;
};

class PortalAppTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("roz-portal-app");
    root_ = dir_->path();
    env_.emplace();
    // Settings and per-user data in the test's own directory; probes where
    // nothing listens unless a test starts the gateway.
    setEnv("LOCALAPPDATA", platform::JoinPath({root_, "local"}));
    setEnv("APPDATA", platform::JoinPath({root_, "roaming"}));
    setEnv("USERPROFILE", platform::JoinPath({root_, "profile"}));
    setEnv("XDG_CONFIG_HOME", platform::JoinPath({root_, "xdg-config"}));
    setEnv("XDG_DATA_HOME", platform::JoinPath({root_, "xdg-data"}));
    setProbes("http://127.0.0.1:9/connecttest.txt", "http://127.0.0.1:9/", "http://127.0.0.1:9");
  }

  // The environment goes back as it was and the directory goes away here,
  // before the fixture's other members end.
  void TearDown() override {
    // An App waits for its tasks when it goes; they still find the
    // environment and the directory they were started with.
    apps_.clear();
    env_.reset();
    dir_.reset();
  }

  void setEnv(const std::string& name, const std::string& value) { env_->set(name, value); }
  void setProbes(const std::string& connectTest, const std::string& website, const std::string& fixed) {
    setEnv("ROZ_PROBE_CONNECTTEST_URL", connectTest);
    setEnv("ROZ_PROBE_WEBSITE_URL", website);
    setEnv("ROZ_PROBE_FIXED_URL", fixed);
  }

  // A settings file as an earlier run would have left it.
  void saveSettings(const config::Config& c) { ASSERT_FALSE(config::NewConfigManager(build::kConfigKey).Save(c)); }

  // The App as NewApp makes it at start: window built, settings loaded; the
  // calling thread is its UI thread.
  ui::App& makeApp(const ui::AppOptions& opts = {}) { return own(ui::NewApp("1.1.3", "3", opts)); }
  // An App the test made itself, ended with the test.
  ui::App& own(std::unique_ptr<ui::App> app) {
    apps_.push_back(std::move(app));
    return *apps_.back();
  }

  // The settings file's bytes as they are now (empty when there is none).
  // Every save seals with a fresh nonce, so a finished save always changes
  // them, even when the record is the same.
  std::string fileBytes(ui::App& app) {
    auto r = platform::ReadFile(app.configMgr.configFile());
    return r ? r.value() : std::string();
  }

  // Waits for the save that follows a setting: the file's bytes differ from
  // `before` and it holds the AC ID. Returns the saved record.
  config::Config waitForSave(ui::App& app, const std::string& before, const std::string& acid) {
    config::Config got;
    bool ok = ui::waitUntil([&] {
      if (fileBytes(app) == before) return false;
      auto r = app.configMgr.Load();
      if (r && r->PortalACID == acid) got = r.value();
      return r && r->PortalACID == acid;
    });
    EXPECT_TRUE(ok) << "the settings file was never saved with AC ID " << acid;
    return got;
  }

  std::string root_;

 private:
  std::optional<testsupport::TempDir> dir_;
  std::optional<testsupport::ScopedEnv> env_;
  std::vector<std::unique_ptr<ui::App>> apps_;
};

}  // namespace portaltest
