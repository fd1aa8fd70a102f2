// Shared by the archive fuzzers: each input is written to a file in a
// private directory, handed to an extractor, and the directory is emptied
// again. Whatever the archive names, only files directly inside that
// directory may appear.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzzarchive {

inline const std::filesystem::path& workDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("roz-fuzz-archive-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "out");
    return d;
  }();
  return dir;
}

template <class Extract>
void run(const uint8_t* data, size_t size, Extract extract) {
  const auto& dir = workDir();
  const auto input = dir / "input";
  if (std::FILE* f = std::fopen(input.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  const auto out = dir / "out";
  (void)extract(input.string(), (out / "rozivoveru.exe").string());
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Nothing outside out/ besides the input, nothing below out/.
    if (e.path() == input || e.path() == out) continue;
    if (e.path().parent_path() != out) __builtin_trap();
  }
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
}

}  // namespace fuzzarchive
