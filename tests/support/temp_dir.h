// A fresh directory for one test, only the current user can enter, removed
// with everything in it when the object goes away.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  // The directory is made under the system's temporary directory (TMPDIR,
  // or TMP/TEMP on Windows, as they are when the object is made). A failure
  // throws, which fails the test that asked for it.
  explicit TempDir(const std::string& prefix = "roz-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, as UTF-8 text.
  const std::string& path() const { return path_; }
  // A name inside it ("a/b.txt" too), as UTF-8 text.
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// The whole file, or whenMissing when it cannot be read.
std::string FileText(const std::string& path, const std::string& whenMissing = "");

}  // namespace testsupport
