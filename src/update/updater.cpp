// Self-update: ask the server's manifest for a newer version, fetch the
// package and its signature, take the new program out of the package and put
// it in place of the running one.
//
// The package is installed only when the publisher's signature over
// version, platform key and package digest checks out against the public key
// built into the program; the manifest and the package come over plain HTTP
// from a server that a gateway redirect named, so nothing else vouches for
// them. Nothing is extracted or moved before that check.
#include "update/updater.h"

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "common/console.h"
#include "common/strings.h"
#include "crypto/update_signature.h"
#include "net/http.h"
#include "platform/instance.h"
#include "platform/platform.h"
#include "update/archive_api.h"

namespace update {

namespace {

constexpr long kManifestTimeoutMs = 5000;
constexpr char kExecutableName[] = "rozivoveru.exe";
constexpr char kPackageFileName[] = "update_pkg";

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return common::ToLowerASCII(a) == common::ToLowerASCII(b);
}

// Removes the update's temporary directory on every way out of
// DownloadAndInstall that returns.
struct TempDirGuard {
  std::string path;
  ~TempDirGuard() {
    if (!path.empty()) platform::RemoveAll(path);
  }
};

common::Result<std::string> makeUpdateTempDir() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  std::string err;
  // A fresh name each try; an existing directory is never reused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path =
        platform::JoinPath({platform::TempDir(), "rozivoveru_update" + std::to_string(gen() % 4294967296ull)});
    auto e = platform::MakeFreshDir(path);
    if (!e) return common::Result<std::string>::Ok(path);
    err = *e;
  }
  return common::Result<std::string>::Err(err);
}

// Writes the current archive entry's content to path (created or truncated).
common::MaybeError writeEntry(const ArchiveApi& ar, struct archive* a, const std::string& path, const char* readWhat) {
  std::string err;
  std::FILE* out = platform::OpenFile(path, "wb", &err);
  if (!out) return "写入文件失败: " + err;
  char buf[64 * 1024];
  for (;;) {
    la_ssize_t n = ar.archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      std::fclose(out);
      const char* why = ar.archive_error_string(a);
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

std::string entryPath(const ArchiveApi& ar, struct archive_entry* e) {
  const char* n = ar.archive_entry_pathname_utf8(e);
  if (!n) n = ar.archive_entry_pathname(e);
  return n ? n : "";
}

std::string archiveError(const ArchiveApi& ar, struct archive* a) {
  const char* why = ar.archive_error_string(a);
  return why ? why : "unknown error";
}

// The package is read whole (it has just been downloaded into memory
// anyway) and handed to libarchive from memory, which can seek, so a zip is
// read through its central directory. ready() is false, with the reason in
// why, when libarchive cannot be loaded or started.
struct OpenedArchive {
  std::string why;  // first: the members below write it as they are made
  const ArchiveApi* ar = Archive(&why);
  struct archive* a = ar ? ar->archive_read_new() : nullptr;
  std::string bytes;

  OpenedArchive() {
    if (ar && !a) why = "archive_read_new failed";
  }
  ~OpenedArchive() {
    if (a) ar->archive_read_free(a);
  }
  OpenedArchive(const OpenedArchive&) = delete;
  OpenedArchive& operator=(const OpenedArchive&) = delete;
  bool ready() const { return a != nullptr; }
};

common::MaybeError openArchive(OpenedArchive& arc, const std::string& path) {
  auto bytes = platform::ReadFile(path);
  if (!bytes) return bytes.error();
  arc.bytes = std::move(*bytes);
  if (arc.ar->archive_read_open_memory(arc.a, arc.bytes.data(), arc.bytes.size()) != ARCHIVE_OK) {
    return archiveError(*arc.ar, arc.a);
  }
  return std::nullopt;
}

common::MaybeError extractZipWithLibraries(const std::string& archivePath, const std::string& destinationPath,
                                           const std::string& entryName, std::vector<std::string>* libraries);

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

namespace {
// The parts of a dotted-numeric version, without leading zeros; none when
// the text is not one.
std::optional<std::vector<std::string_view>> releaseParts(std::string_view v) {
  constexpr size_t kMaxParts = 8, kMaxDigits = 9;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > kMaxDigits) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    while (part.size() > 1 && part.front() == '0') part.remove_prefix(1);
    parts.push_back(part);
    if (parts.size() > kMaxParts) return std::nullopt;
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}
}  // namespace

std::optional<int> CompareReleaseVersions(std::string_view a, std::string_view b) {
  auto pa = releaseParts(a), pb = releaseParts(b);
  if (!pa || !pb) return std::nullopt;
  for (size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    std::string_view x = i < pa->size() ? (*pa)[i] : "0", y = i < pb->size() ? (*pb)[i] : "0";
    // Without leading zeros, a longer run of digits is the larger number.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y)) return c < 0 ? -1 : 1;
  }
  return 0;
}

bool IsNewerRelease(std::string_view candidate, std::string_view current) {
  auto c = CompareReleaseVersions(candidate, current);
  return c && *c > 0;
}

std::string BuiltInPackageName(std::string_view platformType) {
  static const std::map<std::string, std::string, std::less<>> kPackages = {
      {"1", "rozivoveru-win7.zip"},          {"2", "rozivoveru-win10.zip"},
      {"3", "rozivoveru-linux-x86.tar.gz"},  {"4", "rozivoveru-linux-arm64.tar.gz"},
      {"5", "rozivoveru-linux-la64.tar.gz"},
  };
  auto it = kPackages.find(platformType);
  return it == kPackages.end() ? std::string() : it->second;
}

common::Result<UpdateInfo> CheckUpdate(const std::string& server, int port, const std::string& currentVersion,
                                       const std::string& platformType) {
  using R = common::Result<UpdateInfo>;
  std::string url = (port == 80 || port == 443) ? "http://" + common::URLHost(server) + "/update.json"
                                                : "http://" + common::JoinHostPort(server, port) + "/update.json";
  common::Out("[Update] 检查: " + url + "\n");

  auto resp = net::newOneShotClient(kManifestTimeoutMs, net::kMaxTextAnswer).Get(url);
  if (!resp) return R::Err("无法获取更新清单: " + resp.error());
  if (resp->status == 404) return R::Err("服务器未提供更新服务");
  if (resp->status != 200) return R::Err("更新服务异常 (HTTP " + std::to_string(resp->status) + ")");

  auto manifest = ParseUpdateManifest(resp->body);
  if (!manifest) return R::Err("更新清单格式错误: " + manifest.error());
  common::Out("[Update] 服务端版本: " + manifest->Version + ", 当前: " + currentVersion + "\n");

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
    downloadURL = "http://" + common::JoinHostPort(server, 8090) + "/files/" + package;
  }
  info.HasUpdate = true;
  info.NewVersion = manifest->Version;
  info.DownloadURL = downloadURL;
  return R::Ok(info);
}

// ---- package ----

namespace {
std::string publicKeyOf(const UpdateHooks& hooks) { return hooks.publicKey.value_or(build::kUpdatePublicKey); }
}  // namespace

bool CanInstallUpdates(const UpdateHooks& hooks) { return !common::TrimSpace(publicKeyOf(hooks)).empty(); }

common::MaybeError DownloadAndInstall(const std::string& url, const std::string& version,
                                      const std::string& platformType, const UpdateHooks& hooks) {
  // Without the publisher's key nothing could ever be installed: say so
  // before fetching anything.
  if (!CanInstallUpdates(hooks)) return std::string("更新包签名校验失败: 未配置更新公钥");
  const std::string publicKey = publicKeyOf(hooks);
  // A validly signed older package is still an older program: it would
  // bring back whatever the newer one fixed. Nothing is fetched for it.
  const std::string currentVersion = hooks.currentVersion.value_or(build::kVersion);
  if (!IsNewerRelease(version, currentVersion)) {
    // The server's text is not repeated here: it may hold anything.
    return "更新包的版本不比当前版本 " + currentVersion + " 新, 不安装";
  }

  auto tmp = makeUpdateTempDir();
  if (!tmp) return "创建临时目录失败: " + tmp.error();
  TempDirGuard guard{*tmp};

  common::Out("[Update] 下载: " + url + "\n");
  auto resp = net::newOneShotClient(hooks.packageTimeoutMs, net::kMaxUpdatePackage).Get(url);
  if (!resp) return "下载更新失败: " + resp.error();
  if (resp->status != 200) return "下载失败 (HTTP " + std::to_string(resp->status) + ")";

  // The signature over exactly these bytes, before anything is written out.
  std::string sigURL = crypto::SignatureURL(url);
  auto sig = net::newOneShotClient(hooks.signatureTimeoutMs, net::kMaxTextAnswer).Get(sigURL);
  if (!sig) return "更新包签名校验失败: 签名文件获取失败: " + sig.error();
  if (sig->status != 200) {
    return "更新包签名校验失败: 签名文件获取失败: HTTP " + std::to_string(sig->status);
  }
  common::MaybeError bad = crypto::VerifyUpdateSignature(publicKey, version, platformType, resp->body, sig->body);
  if (bad) {
    return "更新包签名校验失败: " + *bad;
  }

  const std::string pkgPath = platform::JoinPath({*tmp, kPackageFileName});
  {
    std::string err;
    std::FILE* f = platform::OpenFile(pkgPath, "wb", &err);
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
    std::vector<std::string> libraries;
    if (auto e = extractZipWithLibraries(pkgPath, newPath, kExecutableName, &libraries)) return e;
    if (!libraries.empty()) return "更新包含有库文件 " + libraries.front() + ", 不安装: 本程序是单个可执行文件";
  } else if (common::HasSuffix(url, ".tar.gz")) {
    if (auto e = extractTarGz(pkgPath, newPath, kExecutableName)) return e;
  } else if (auto e = platform::Rename(pkgPath, newPath)) {
    return "下载更新失败: " + *e;
  }

  std::string current = hooks.executablePath.empty() ? platform::ExecutablePath() : hooks.executablePath;
  if (current.empty()) return std::string("无法确定当前程序的路径");
  common::Out("[Update] 当前: " + current + " → 新: " + newPath + "\n");
  return replaceSelfWindows(current, newPath, hooks);
}

namespace {

// Asks the one-client channel until someone answers or the time is up. The
// old program has freed the name, so the answer is the new program's.
bool awaitAnswerOnChannel(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (platform::AskInstance(platform::kClientInstanceName, "status",
                              static_cast<int>(std::min<long long>(left.count(), 1000)))) {
      return true;
    }
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
  }
}

}  // namespace

common::MaybeError replaceSelfWindows(const std::string& currentPath, const std::string& newPath,
                                      const UpdateHooks& hooks) {
  // A running program's file cannot be overwritten on Windows, but it can
  // be moved aside; on Linux the same steps keep the old inode for the
  // running process.
  const std::string backup = currentPath + ".bak";
  if (platform::PathExists(backup)) {
    // The process that made this backup holds it until its new program has
    // answered: until then it is the way back, and is left alone.
    auto held = platform::TryLockFile(backup);
    if (held.ok() && !*held) return std::string("上一次更新尚未完成, 请稍后再试");
    platform::RemoveEntry(backup);  // a failure shows in the rename below
  }
  auto program = platform::ReadFile(newPath);
  if (!program) return "复制新文件失败: " + program.error();

  if (auto e = platform::Rename(currentPath, backup)) return "重命名失败: " + *e + ", 可能是权限不足";
  // Held until this process ends or has put the backup back.
  std::unique_ptr<platform::FileLock> backupLock;
  if (auto lock = platform::TryLockFile(backup); lock.ok()) backupLock = std::move(*lock);

  // Written beside the program under a temporary name, synced, then renamed
  // into place: a crash leaves the old name empty or whole, never half a
  // program.
  if (auto e = platform::WriteFileAtomic(currentPath, *program, 0755)) {
    platform::Rename(backup, currentPath);
    return "复制新文件失败: " + *e;
  }
  program->clear();
  program->shrink_to_fit();

  // The new program must claim the one-client name to answer on it.
  if (hooks.releaseInstance) hooks.releaseInstance();
  if (hooks.startDetached) {
    hooks.startDetached(currentPath, {kStartedByUpdateArg});
  } else {
    execDetached(currentPath, {kStartedByUpdateArg});
  }
  const bool answered =
      hooks.awaitAnswer ? hooks.awaitAnswer(hooks.answerTimeout) : awaitAnswerOnChannel(hooks.answerTimeout);
  if (answered) {
    std::this_thread::sleep_for(hooks.pauseBeforeExit);
    common::Out("[Update] 程序退出，新版本已启动\n");
    if (hooks.exitProcess) {
      hooks.exitProcess(0);
      return std::nullopt;
    }
    platform::ExitProcess(0);
  }

  // The new program ended or hangs: the old one goes back under its name
  // and this process goes on as the user's client.
  common::MaybeError restored = platform::Rename(backup, currentPath);
  if (restored && !platform::Rename(currentPath, currentPath + ".failed")) {
    // Windows: a new program that still runs cannot be replaced, but it
    // can be moved aside.
    restored = platform::Rename(backup, currentPath);
    // Never leave the name empty: then the new program stays.
    if (restored) platform::Rename(currentPath + ".failed", currentPath);
  }
  backupLock.reset();
  if (hooks.reclaimInstance) hooks.reclaimInstance();
  if (restored) return "新版本未能启动, 恢复原程序失败: " + *restored;
  return std::string("新版本未能启动, 已恢复原程序");
}

common::MaybeError copyFile(const std::string& source, const std::string& destination) {
  std::string err;
  std::FILE* in = platform::OpenFile(source, "rb", &err);
  if (!in) return err;
  std::FILE* out = platform::OpenFile(destination, "wb", &err);
  if (!out) {
    std::fclose(in);
    return err;
  }
  common::MaybeError result;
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

common::MaybeError extractZip(const std::string& archivePath, const std::string& destinationPath,
                              const std::string& entryName) {
  return extractZipWithLibraries(archivePath, destinationPath, entryName, nullptr);
}

namespace {
common::MaybeError extractZipWithLibraries(const std::string& archivePath, const std::string& destinationPath,
                                           const std::string& entryName, std::vector<std::string>* libraries) {
  OpenedArchive arc;
  if (!arc.ready()) return "打开zip失败: " + arc.why;
  const ArchiveApi& ar = *arc.ar;
  ar.archive_read_support_format_zip(arc.a);
  if (auto err = openArchive(arc, archivePath)) return "打开zip失败: " + *err;
  struct archive* a = arc.a;
  const std::string dir = platform::DirName(destinationPath);
  bool found = false;
  bool first = true;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = ar.archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      // The central directory is read with the first header: a file that
      // fails there is no zip we can open.
      if (first) return "打开zip失败: " + archiveError(ar, a);
      return "读取zip失败: " + archiveError(ar, a);
    }
    first = false;
    // Only the last element of a name is used, so no entry can reach
    // outside the temporary directory.
    std::string base = ArchiveBaseName(entryPath(ar, e));
    if (base == entryName) {
      if (auto err = writeEntry(ar, a, destinationPath, "读取zip条目失败")) return err;
      found = true;
    } else if (common::HasSuffix(common::ToLowerASCII(base), ".dll") && ar.archive_entry_filetype(e) == AE_IFREG) {
      // Libraries travel beside the program in the temporary directory.
      if (auto err = writeEntry(ar, a, platform::JoinPath({dir, base}), "读取zip条目失败")) return err;
      common::Out("[Update] 提取 " + base + "\n");
      if (libraries) libraries->push_back(base);
    }
  }
  if (!found) return "zip 中未找到 " + entryName;
  return std::nullopt;
}
}  // namespace

common::MaybeError extractTarGz(const std::string& archivePath, const std::string& destinationPath,
                                const std::string& entryName) {
  // libarchive would read an uncompressed tar just as well; the package
  // form promises gzip, so anything else is refused.
  OpenedArchive arc;
  if (!arc.ready()) return "打开tar.gz失败: " + arc.why;
  const ArchiveApi& ar = *arc.ar;
  auto bytes = platform::ReadFile(archivePath);
  if (!bytes) return "打开tar.gz失败: " + bytes.error();
  if (bytes->size() < 2 || static_cast<unsigned char>((*bytes)[0]) != 0x1f ||
      static_cast<unsigned char>((*bytes)[1]) != 0x8b) {
    return std::string("解压tar.gz失败: 不是gzip数据");
  }
  arc.bytes = std::move(*bytes);
  struct archive* a = arc.a;
  ar.archive_read_support_filter_gzip(a);
  ar.archive_read_support_format_tar(a);
  // libarchive reads ahead when it opens, so a failure here is a read error
  // before the entry was found.
  if (ar.archive_read_open_memory(a, arc.bytes.data(), arc.bytes.size()) != ARCHIVE_OK) {
    return "tar.gz 中未找到 " + entryName;
  }
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = ar.archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) return "tar.gz 中未找到 " + entryName;
    if (ArchiveBaseName(entryPath(ar, e)) == entryName) {
      return writeEntry(ar, a, destinationPath, "解压tar.gz失败");
    }
  }
}

void execDetached(const std::string& path, const std::vector<std::string>& args) {
  (void)platform::StartDetached(path, args);
}

}  // namespace update
