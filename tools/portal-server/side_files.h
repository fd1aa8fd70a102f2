// The files of the side port: from --files DIR when given, else a built-in
// set (error table, logo, icon, method setting; no update manifest).
#pragma once

#include <optional>
#include <string>

namespace portalserver {

struct SideFile {
  std::string body;
  std::string contentType;
};

class SideFiles {
 public:
  explicit SideFiles(std::string dir);
  // The file for a request path ("/logo.png", "/files/pkg.zip"); none when
  // it is absent (404). Paths that climb out of the directory are absent.
  std::optional<SideFile> get(const std::string& path) const;

 private:
  std::string dir_;
  std::string errorMsg_, logo_, icon_, setting_;
};

std::string ContentTypeFor(const std::string& path);

// A small RGBA picture as PNG bytes.
std::string MakeLogoPng();
std::string MakeIconPng();

}  // namespace portalserver
