/*
 * Prints text after making its control characters visible. Out and OutLine first ask the
 * diagnostics switch and then pick their stream, while Err ignores both settings; all three end in
 * write, which escapes, locks, writes and flushes.
 */
#include "common/console.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/utf8.h"

namespace common {

std::string TerminalSafe(std::string_view text) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Carriage return is escaped too, since it would let later text overprint the line. ESC
      // (0x1b) comes out as the four characters \x1b.
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(text, i);
    if (!r.valid()) {
      // Only one byte is consumed, so decoding resumes at the very next one and a valid character
      // after a stray byte survives.
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
    } else if (r.cp >= 0x80 && r.cp <= 0x9f) {
      out += "\\u00";
      out.push_back(kHex[(r.cp >> 4) & 15]);
      out.push_back(kHex[r.cp & 15]);
      i += r.len;
    } else {
      out.append(text.substr(i, r.len));
      i += r.len;
    }
  }
  return out;
}

namespace {

std::mutex& consoleMu() {
  // Never destroyed: detached tasks may still print while the process ends.
  static auto* mu = new std::mutex;
  return *mu;
}

void write(std::FILE* f, std::string_view raw) {
  // Escaping happens before the lock is taken, so other tasks wait only for the output itself.
  const std::string text = TerminalSafe(raw);
  std::lock_guard<std::mutex> lock(consoleMu());
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Atomic because tasks may print while another thread changes the setting.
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
  // The line feed joins the text before the write; sent separately, another task's output could
  // land between them.
  text.push_back('\n');
  write(diagnosticStream(), text);
}

void Err(std::string_view text) { write(stderr, text); }

}  // namespace common
