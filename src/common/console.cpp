#include "common/console.h"

#include <atomic>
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

std::atomic<bool> diagnostics{true};
std::atomic<bool> diagnosticsToErr{false};

std::FILE* diagnosticStream() { return diagnosticsToErr.load() ? stderr : stdout; }

}  // namespace

void SetDiagnostics(bool on) { diagnostics.store(on); }
void DiagnosticsToStandardError() { diagnosticsToErr.store(true); }

void Out(std::string_view text) {
  if (diagnostics.load()) write(diagnosticStream(), text);
}

void OutLine(std::string_view line) {
  if (!diagnostics.load()) return;
  std::string text(line);
  text.push_back('\n');
  write(diagnosticStream(), text);
}

void Err(std::string_view text) { write(stderr, text); }

}  // namespace common
