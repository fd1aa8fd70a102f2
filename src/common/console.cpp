#include "common/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace common {

namespace {

std::mutex& consoleMu() {
  // Never destroyed: detached tasks may still print while the process ends.
  static auto* mu = new std::mutex;
  return *mu;
}

void write(std::FILE* f, std::string_view text) {
  std::lock_guard<std::mutex> lock(consoleMu());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

void Out(std::string_view text) { write(stdout, text); }

void OutLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  write(stdout, text);
}

void Err(std::string_view text) { write(stderr, text); }

}  // namespace common
