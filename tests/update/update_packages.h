// Helpers of the update tests: reading and writing whole files (paths as
// UTF-8 text), and zip and tar.gz packages written with libarchive (entry names
// exactly as given, "../" and all, so hostile packages can be made too).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace updtest {

// One archive member for makeZip and makeTarGz. With directory set, build() stores size 0 and
// ignores content, so {"app/", "", true} gives a bare folder entry.
struct Entry {
  std::string name;
  std::string content;
  bool directory = false;
};

// The u8string makes the bytes count as UTF-8 on each platform; a path built from a plain
// std::string would use the native narrow encoding, which can spoil non-ASCII names on Windows.
inline std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string pathText(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(fsPath(path), std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(fsPath(path), std::ios::binary);
  // A file that cannot be opened reads as this text instead of throwing, so a comparison in a test
  // fails with a readable value.
  if (!f) return "<missing>";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) { return std::filesystem::exists(fsPath(path)); }

// Every regular file under dir, as paths relative to it ("a/b.txt").
inline std::vector<std::string> listFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(fsPath(dir))) {
    if (!e.is_regular_file()) continue;
    // The generic form uses "/" on Windows too, so expected lists are the same everywhere.
    auto rel = std::filesystem::relative(e.path(), fsPath(dir)).generic_u8string();
    out.emplace_back(rel.begin(), rel.end());
  }
  // Directory iteration has no defined order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

namespace detail {
struct Writer {
  struct archive* a = archive_write_new();
  // Frees the archive on the throwing paths of build() as well.
  ~Writer() { archive_write_free(a); }
};
inline int copyOut(struct archive*, void* self, const void* buf, size_t n) {
  static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
  return ARCHIVE_OK;
}
inline la_ssize_t writeCb(struct archive* a, void* self, const void* buf, size_t n) {
  copyOut(a, self, buf, n);
  // Returning n tells libarchive that the whole block was taken.
  return static_cast<la_ssize_t>(n);
}
inline std::string build(const std::vector<Entry>& entries, bool zip) {
  Writer w;
  if (zip) {
    archive_write_set_format_zip(w.a);
  } else {
    archive_write_set_format_pax_restricted(w.a);
    archive_write_add_filter_gzip(w.a);
  }
  // Keeps libarchive from padding the last block with zeros, which would become part of the
  // package bytes that tests sign and compare.
  archive_write_set_bytes_in_last_block(w.a, 1);
  std::string out;
  if (archive_write_open(w.a, &out, nullptr, writeCb, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(w.a));
  }
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en, e.directory ? 0755 : 0644);
    archive_entry_set_size(en, e.directory ? 0 : static_cast<la_int64_t>(e.content.size()));
    if (archive_write_header(w.a, en) != ARCHIVE_OK) {
      archive_entry_free(en);
      throw std::runtime_error(archive_error_string(w.a));
    }
    // Directories and empty files consist of a header only.
    if (!e.directory && !e.content.empty()) archive_write_data(w.a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing flushes what is still buffered, and for zip writes the central directory, so out is
  // complete only after this call.
  archive_write_close(w.a);
  return out;
}
}  // namespace detail

inline std::string makeZip(const std::vector<Entry>& entries) { return detail::build(entries, true); }
inline std::string makeTarGz(const std::vector<Entry>& entries) { return detail::build(entries, false); }

}  // namespace updtest
