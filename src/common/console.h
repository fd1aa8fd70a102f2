// Diagnostics and console answers. Each call writes its text with one write
// and flushes it, under one lock, so lines from different tasks never mix.
#pragma once

#include <string_view>

namespace common {

// Whether Out and OutLine write at all (on by default). The console mode
// turns the diagnostics off unless asked for them: its own lines on standard
// error are all it says.
void SetDiagnostics(bool on);
// Sends the diagnostics to standard error instead: the console mode's own
// lines are there, and a log of a run should be one stream in order.
void DiagnosticsToStandardError();

// The text as it is on standard output (diagnostics with their tag).
void Out(std::string_view text);
// The text and a line feed on standard output.
void OutLine(std::string_view line);
// The text as it is on standard error (the console commands' answers).
void Err(std::string_view text);

}  // namespace common
