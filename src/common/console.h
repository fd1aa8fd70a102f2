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

// What Out and Err write of a text: line ends and tabs stay, every other
// control character (C0, DEL, C1, and bytes that are not UTF-8, which a
// terminal may take as 8-bit controls) is written as \xNN or \u00NN. A
// server's answer printed on a line can then never move the cursor, clear
// the screen or change the terminal's settings.
std::string TerminalSafe(std::string_view text);

}  // namespace common
