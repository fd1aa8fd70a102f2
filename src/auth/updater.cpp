// Self-update: ask the server's manifest for a newer version, fetch the
// package and its signature, take the new program out of the package and put
// it in place of the running one.
//
// The package is installed only when the publisher's signature over
// version, platform key and package digest checks out against the public key
// built into the program; the manifest and the package come over plain HTTP
// from a server that a gateway redirect named, so nothing else vouches for
// them. Nothing is extracted or moved before that check.
#include "auth/updater.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "auth/http.h"
#include "auth/update_sign.h"
#include "auth/updater_os.h"
#include "build_config.h"
#include "common/strings.h"
#include "platform/platform.h"

namespace auth {

namespace {

constexpr long kManifestTimeoutMs = 5000;
constexpr char kExecutableName[] = "rozivoveru.exe";
constexpr char kPackageFileName[] = "update_pkg";

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return common::ToLowerASCII(a) == common::ToLowerASCII(b);
}

// Removes the update's temporary directory on every way out of
// DownloadAndInstall that returns.
struct TempDirGuard {
  std::string path;
  ~TempDirGuard() {
    if (!path.empty()) updater_os::RemoveAll(path);
  }
};

common::Result<std::string> makeUpdateTempDir() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  std::string err;
  // A fresh name each try; an existing directory is never reused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = platform::JoinPath(
        {platform::TempDir(), "rozivoveru_update" + std::to_string(gen() % 4294967296ull)});
    auto e = updater_os::MakeFreshDir(path);
    if (!e) return common::Result<std::string>::Ok(path);
    err = *e;
  }
  return common::Result<std::string>::Err(err);
}

std::string parentOf(const std::string& path) {
  size_t cut = path.find_last_of(platform::kIsWindows ? "/\\" : "/");
  if (cut == std::string::npos) return ".";
  if (cut == 0) return path.substr(0, 1);
  return path.substr(0, cut);
}

// Writes the current archive entry's content to path (created or truncated).
common::Error writeEntry(struct archive* a, const std::string& path, const char* readWhat) {
  std::string err;
  std::FILE* out = updater_os::OpenFile(path, "wb", &err);
  if (!out) return "写入文件失败: " + err;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      std::fclose(out);
      const char* why = archive_error_string(a);
      return std::string(readWhat) + ": " + (why ? why : "read error");
    }
    if (std::fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      std::fclose(out);
      return "写入文件失败: write " + path;
    }
  }
  if (std::fclose(out) != 0) return "写入文件失败: close " + path;
  return std::nullopt;
}

std::string archiveError(struct archive* a) {
  const char* why = archive_error_string(a);
  return why ? why : "unknown error";
}

std::string entryPath(struct archive_entry* e) {
  const char* n = archive_entry_pathname_utf8(e);
  if (!n) n = archive_entry_pathname(e);
  return n ? n : "";
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

}  // namespace

// ---- manifest ----

common::Result<UpdateManifest> ParseUpdateManifest(std::string_view body) {
  using R = common::Result<UpdateManifest>;
  // Keys are visited in the order of the document, so that of several keys
  // naming the same field the last one wins.
  nlohmann::ordered_json j;
  try {
    // Reading from a stream stops after the first value: what follows it is
    // not looked at.
    std::istringstream in{std::string(body)};
    in >> j;
  } catch (const nlohmann::ordered_json::exception& e) {
    return R::Err(e.what());
  }
  UpdateManifest m;
  if (j.is_null()) return R::Ok(std::move(m));
  if (!j.is_object()) return R::Err(std::string("cannot read ") + j.type_name() + " as a manifest");
  // Every key that matches a field, whatever its letter case, sets it; the
  // last one wins.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const auto& v = it.value();
    if (equalFoldASCII(it.key(), "version")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return R::Err(std::string("version is ") + v.type_name() + ", not a string");
      m.Version = v.get<std::string>();
    } else if (equalFoldASCII(it.key(), "platforms")) {
      if (v.is_null()) {
        m.Platforms.clear();
        continue;
      }
      if (!v.is_object()) return R::Err(std::string("platforms is ") + v.type_name() + ", not an object");
      for (auto p = v.begin(); p != v.end(); ++p) {
        if (p.value().is_null()) {
          m.Platforms[p.key()] = "";
          continue;
        }
        if (!p.value().is_string()) {
          return R::Err("platforms." + p.key() + " is " + p.value().type_name() + ", not a string");
        }
        m.Platforms[p.key()] = p.value().get<std::string>();
      }
    }
  }
  return R::Ok(std::move(m));
}

bool IsNewerVersion(std::string_view candidate, std::string_view current) {
  // char_traits<char> compares as unsigned bytes; a proper prefix is smaller.
  return candidate.compare(current) > 0;
}

std::string BuiltInPackageName(std::string_view platformType) {
  static const std::map<std::string, std::string, std::less<>> kPackages = {
      {"1", "rozivoveru-win7.zip"},
      {"2", "rozivoveru-win10.zip"},
      {"3", "rozivoveru-linux-x86.tar.gz"},
      {"4", "rozivoveru-linux-arm64.tar.gz"},
      {"5", "rozivoveru-linux-la64.tar.gz"},
  };
  auto it = kPackages.find(platformType);
  return it == kPackages.end() ? std::string() : it->second;
}

common::Result<UpdateInfo> CheckUpdate(const std::string& server, int port, const std::string& currentVersion,
                                       const std::string& platformType) {
  using R = common::Result<UpdateInfo>;
  std::string url = (port == 80 || port == 443)
                        ? "http://" + server + "/update.json"
                        : "http://" + server + ":" + std::to_string(port) + "/update.json";
  say("[Update] 检查: " + url + "\n");

  auto resp = http::newOneShotClient(kManifestTimeoutMs).Get(url);
  if (!resp) return R::Err("无法获取更新清单: " + resp.error());
  if (resp->status == 404) return R::Err("服务器未提供更新服务");
  if (resp->status != 200) return R::Err("更新服务异常 (HTTP " + std::to_string(resp->status) + ")");

  auto manifest = ParseUpdateManifest(resp->body);
  if (!manifest) return R::Err("更新清单格式错误: " + manifest.error());
  say("[Update] 服务端版本: " + manifest->Version + ", 当前: " + currentVersion + "\n");

  UpdateInfo info;
  if (!IsNewerVersion(manifest->Version, currentVersion)) return R::Ok(info);

  std::string downloadURL;
  if (auto it = manifest->Platforms.find(platformType); it != manifest->Platforms.end()) {
    downloadURL = it->second;
  }
  if (downloadURL.empty()) {
    std::string package = BuiltInPackageName(platformType);
    if (package.empty()) return R::Err("未找到平台 " + platformType + " 的更新包");
    // The table's packages lie on the side port, whatever port the manifest
    // was asked on.
    downloadURL = "http://" + server + ":8090/files/" + package;
  }
  info.HasUpdate = true;
  info.NewVersion = manifest->Version;
  info.DownloadURL = downloadURL;
  return R::Ok(info);
}

// ---- package ----

common::Error DownloadAndInstall(const std::string& url, const std::string& version,
                                 const std::string& platformType, const UpdateHooks& hooks) {
  const std::string publicKey = hooks.publicKey.value_or(build::kUpdatePublicKey);
  // Without the publisher's key nothing could ever be installed: say so
  // before fetching anything.
  if (common::TrimSpace(publicKey).empty()) return std::string("更新包签名校验失败: 未配置更新公钥");

  auto tmp = makeUpdateTempDir();
  if (!tmp) return "创建临时目录失败: " + tmp.error();
  TempDirGuard guard{*tmp};

  say("[Update] 下载: " + url + "\n");
  auto resp = http::newOneShotClient(hooks.packageTimeoutMs).Get(url);
  if (!resp) return "下载更新失败: " + resp.error();
  if (resp->status != 200) return "下载失败 (HTTP " + std::to_string(resp->status) + ")";

  // The signature over exactly these bytes, before anything is written out.
  std::string sigURL = SignatureURL(url);
  auto sig = http::newOneShotClient(hooks.signatureTimeoutMs).Get(sigURL);
  if (!sig) return "更新包签名校验失败: 签名文件获取失败: " + sig.error();
  if (sig->status != 200) {
    return "更新包签名校验失败: 签名文件获取失败: HTTP " + std::to_string(sig->status);
  }
  common::Error bad = VerifyUpdateSignature(publicKey, version, platformType, resp->body, sig->body);
  if (bad) {
    return "更新包签名校验失败: " + *bad;
  }

  const std::string pkgPath = platform::JoinPath({*tmp, kPackageFileName});
  {
    std::string err;
    std::FILE* f = updater_os::OpenFile(pkgPath, "wb", &err);
    if (!f) return "下载更新失败: " + err;
    bool wrote = std::fwrite(resp->body.data(), 1, resp->body.size(), f) == resp->body.size();
    bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) return "下载更新失败: write " + pkgPath;
  }
  resp->body.clear();
  resp->body.shrink_to_fit();

  const std::string newPath = platform::JoinPath({*tmp, kExecutableName});
  // The form is told by the URL as requested, letter case and all; a query
  // string after the name makes it the bare executable.
  if (common::HasSuffix(url, ".zip")) {
    if (auto e = extractZip(pkgPath, newPath, kExecutableName)) return e;
  } else if (common::HasSuffix(url, ".tar.gz")) {
    if (auto e = extractTarGz(pkgPath, newPath, kExecutableName)) return e;
  } else if (auto e = updater_os::Rename(pkgPath, newPath)) {
    return "下载更新失败: " + *e;
  }

  std::string current = hooks.executablePath.empty() ? platform::ExecutablePath() : hooks.executablePath;
  if (current.empty()) return std::string("无法确定当前程序的路径");
  say("[Update] 当前: " + current + " → 新: " + newPath + "\n");
  return replaceSelfWindows(current, newPath, hooks);
}

common::Error replaceSelfWindows(const std::string& currentPath, const std::string& newPath,
                                 const UpdateHooks& hooks) {
  // A running program's file cannot be overwritten on Windows, but it can
  // be moved aside; on Linux the same steps keep the old inode for the
  // running process.
  const std::string backup = currentPath + ".bak";
  updater_os::RemoveFile(backup);

  if (auto e = updater_os::Rename(currentPath, backup)) return "重命名失败: " + *e + ", 可能是权限不足";

  common::Error copyErr = copyFile(newPath, currentPath);
  if (!copyErr) copyErr = updater_os::MakeExecutable(currentPath);
  if (copyErr) {
    updater_os::Rename(backup, currentPath);
    return "复制新文件失败: " + *copyErr;
  }

  if (hooks.startDetached) {
    hooks.startDetached(currentPath, {});
  } else {
    execDetached(currentPath, {});
  }
  std::this_thread::sleep_for(hooks.pauseBeforeExit);
  say("[Update] 程序退出，新版本已启动\n");
  if (hooks.exitProcess) {
    hooks.exitProcess(0);
    return std::nullopt;
  }
  platform::ExitProcess(0);
}

common::Error copyFile(const std::string& source, const std::string& destination) {
  std::string err;
  std::FILE* in = updater_os::OpenFile(source, "rb", &err);
  if (!in) return err;
  std::FILE* out = updater_os::OpenFile(destination, "wb", &err);
  if (!out) {
    std::fclose(in);
    return err;
  }
  common::Error result;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && std::fwrite(buf, 1, n, out) != n) {
      result = "write " + destination + ": " + "short write";
      break;
    }
    if (n < sizeof buf) {
      if (std::ferror(in)) result = "read " + source + ": read error";
      break;
    }
  }
  bool closed = std::fclose(out) == 0;
  std::fclose(in);
  if (!result && !closed) result = "close " + destination + ": write error";
  return result;
}

std::string ArchiveBaseName(std::string_view name) {
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  while (!name.empty() && isSep(name.back())) name.remove_suffix(1);
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

common::Error extractZip(const std::string& archivePath, const std::string& destinationPath,
                         const std::string& entryName) {
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (updater_os::OpenArchiveFile(a.get(), archivePath) != ARCHIVE_OK) {
    return "打开zip失败: " + archiveError(a.get());
  }
  const std::string dir = parentOf(destinationPath);
  bool found = false;
  bool first = true;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      // The central directory is read with the first header: a file that
      // fails there is no zip we can open.
      if (first) return "打开zip失败: " + archiveError(a.get());
      return "读取zip失败: " + archiveError(a.get());
    }
    first = false;
    // Only the last element of a name is used, so no entry can reach
    // outside the temporary directory.
    std::string base = ArchiveBaseName(entryPath(e));
    if (base == entryName) {
      if (auto err = writeEntry(a.get(), destinationPath, "读取zip条目失败")) return err;
      found = true;
    } else if (common::HasSuffix(common::ToLowerASCII(base), ".dll") &&
               archive_entry_filetype(e) == AE_IFREG) {
      // Libraries travel beside the program in the temporary directory.
      if (auto err = writeEntry(a.get(), platform::JoinPath({dir, base}), "读取zip条目失败")) return err;
      say("[Update] 提取 " + base + "\n");
    }
  }
  if (!found) return "zip 中未找到 " + entryName;
  return std::nullopt;
}

common::Error extractTarGz(const std::string& archivePath, const std::string& destinationPath,
                           const std::string& entryName) {
  // libarchive would read an uncompressed tar just as well; the package
  // form promises gzip, so anything else is refused.
  {
    std::string err;
    std::FILE* f = updater_os::OpenFile(archivePath, "rb", &err);
    if (!f) return "打开tar.gz失败: " + err;
    unsigned char magic[2] = {0, 0};
    size_t n = std::fread(magic, 1, 2, f);
    std::fclose(f);
    if (n != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return std::string("解压tar.gz失败: 不是gzip数据");
  }
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  // The file opened above; libarchive reads ahead when it opens, so a
  // failure here is a read error before the entry was found.
  if (updater_os::OpenArchiveFile(a.get(), archivePath) != ARCHIVE_OK) return "tar.gz 中未找到 " + entryName;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) return "tar.gz 中未找到 " + entryName;
    if (ArchiveBaseName(entryPath(e)) == entryName) {
      return writeEntry(a.get(), destinationPath, "解压tar.gz失败");
    }
  }
}

void execDetached(const std::string& path, const std::vector<std::string>& args) {
  (void)platform::StartDetached(path, args);
}

}  // namespace auth
