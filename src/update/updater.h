// Self-update: the manifest, the package, its signature, and putting the new
// program in place of the running one.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace update {

struct UpdateInfo {
  bool HasUpdate = false;
  std::string NewVersion;
  std::string DownloadURL;
};

// "update.json": the newest version and, per platform key, its package URL.
struct UpdateManifest {
  std::string Version;
  std::map<std::string, std::string> Platforms;
};

// Reads the first JSON value of body as a manifest. Keys are matched without
// regard to letter case; other keys are ignored; null leaves a field empty.
// A non-object value, a non-text version or a non-text URL is an error.
common::Result<UpdateManifest> ParseUpdateManifest(std::string_view body);

// Versions are compared as byte strings: "1.1.10" is older than "1.1.3".
// Only the manifest check uses this; what is installed is decided by
// IsNewerRelease.
bool IsNewerVersion(std::string_view candidate, std::string_view current);

// Dotted-numeric versions: one to eight parts of one to nine ASCII digits
// each, separated by single dots ("1.1.10"). Parts are compared by value
// from the left, a missing part counting as 0, so 1.1.10 is newer than
// 1.1.9 and 1.2 equals 1.2.0. Anything else is no version of ours: an empty
// text, blanks, a leading "v", a suffix such as "-rc1" or "b2". Such a
// version never compares, so it is never installed (a pre-release is not
// offered through the update channel).
std::optional<int> CompareReleaseVersions(std::string_view a, std::string_view b);
// Whether candidate may replace current: both dotted-numeric and candidate
// strictly newer. An equal, older or malformed version is never installed.
bool IsNewerRelease(std::string_view candidate, std::string_view current);

// Package file name for a platform key on the server's /files/, or empty.
std::string BuiltInPackageName(std::string_view platformType);

// The one argument the new program is started with: the old one still runs
// (and holds the user's one-client name) until the pause below has passed,
// so the new one must wait for it to end instead of handing over to it.
inline constexpr const char* kStartedByUpdateArg = "--after-update";

// What the update steps may be told to do differently (tests). The defaults
// are the real thing.
struct UpdateHooks {
  // Base64 of the publisher's Ed25519 public key; none: the build setting.
  std::optional<std::string> publicKey;
  // The program to replace; empty: the running executable.
  std::string executablePath;
  // Pause between starting the new program and ending this one.
  std::chrono::milliseconds pauseBeforeExit{500};
  // Starts the new program; empty: platform::StartDetached.
  std::function<void(const std::string& path, const std::vector<std::string>& args)> startDetached;
  // Ends the process; empty: platform::ExitProcess. If it returns, the
  // update counts as done and no error is returned.
  std::function<void(int status)> exitProcess;
  // Time-outs of the package and its signature.
  long packageTimeoutMs = 120000;
  long signatureTimeoutMs = 30000;
  // The version this program is; none: the build's.
  std::optional<std::string> currentVersion;
  // The one-client name this process holds: freed just before the new
  // program starts (it must claim the name to answer), taken back when the
  // old program stays. Empty: this process holds no name.
  std::function<void()> releaseInstance;
  std::function<void()> reclaimInstance;
  // How long the new program has to answer on the one-client channel
  // before the old program is put back and keeps running.
  std::chrono::milliseconds answerTimeout{20000};
  // Whether the new program answered within the time; empty: it is asked
  // for its status on the channel (platform::AskInstance) until then.
  std::function<bool(std::chrono::milliseconds timeout)> awaitAnswer;
};

// Whether packages can be installed at all: a build without the publisher's
// public key (hooks.publicKey, else the build setting) refuses every one.
bool CanInstallUpdates(const UpdateHooks& hooks = {});

common::Result<UpdateInfo> CheckUpdate(const std::string& server, int port, const std::string& currentVersion,
                                       const std::string& platformType);

// Downloads the package at url, checks that version is newer than this
// program's (IsNewerRelease) and the signature for that version and
// platform key, takes the new program out of it and puts it in place of the
// running one, starts it and ends the process once it answered. Returns only
// on failure (or when hooks.exitProcess returns). A package that holds
// library files (".dll") besides the program is refused: the program is one
// self-contained executable, and a library dropped beside it would be loaded
// by it without having been put in place and rolled back with it.
common::MaybeError DownloadAndInstall(const std::string& url, const std::string& version,
                                      const std::string& platformType, const UpdateHooks& hooks = {});

// Puts the program at newPath in place of currentPath and hands over to it:
// - the backup (currentPath + ".bak") left by an earlier update is removed,
//   unless the process of that update still holds it for a rollback;
// - the running program is moved to the backup and locked there;
// - the new program is written beside it under a temporary name, synced and
//   renamed to currentPath;
// - the one-client name is freed and the new program started with
//   kStartedByUpdateArg; once it answers on the channel this process ends;
// - if it does not answer within hooks.answerTimeout, the backup is renamed
//   back, the name taken back, and an error returned: the old program stays
//   in place and keeps running.
common::MaybeError replaceSelfWindows(const std::string& currentPath, const std::string& newPath,
                                      const UpdateHooks& hooks = {});
common::MaybeError copyFile(const std::string& source, const std::string& destination);
common::MaybeError extractZip(const std::string& archivePath, const std::string& destinationPath,
                              const std::string& entryName);
common::MaybeError extractTarGz(const std::string& archivePath, const std::string& destinationPath,
                                const std::string& entryName);
void execDetached(const std::string& path, const std::vector<std::string>& args);

// Last element of an archive entry's name: trailing separators dropped, then
// what follows the last "/" or "\". Never holds a separator.
std::string ArchiveBaseName(std::string_view name);

}  // namespace update
