// Self-update: the manifest, the package, its signature, and putting the new
// program in place of the running one.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace auth {

// CheckUpdate fills this struct from the manifest, and a version that is not newer leaves
// HasUpdate false inside a successful Result. A caller therefore tests both the Result and
// HasUpdate before DownloadURL means anything.
struct UpdateInfo {
  bool HasUpdate = false;
  std::string NewVersion;
  std::string DownloadURL;
};

common::Result<UpdateInfo> CheckUpdate(const std::string& server, int port, const std::string& currentVersion,
                                       const std::string& platformType);
common::Error DownloadAndInstall(const std::string& url);
// Moves the running program to a .bak name first, and moves it back if the copy fails.
common::Error replaceSelfWindows(const std::string& currentPath, const std::string& newPath);
common::Error copyFile(const std::string& source, const std::string& destination);
// Reads on after a match, because libraries may follow it.
common::Error extractZip(const std::string& archivePath, const std::string& destinationPath,
                         const std::string& entryName);
common::Error extractTarGz(const std::string& archivePath, const std::string& destinationPath,
                           const std::string& entryName);
void execDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace auth
