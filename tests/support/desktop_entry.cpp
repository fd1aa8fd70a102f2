/*
 * Reads a desktop entry in two independent steps: one function collects the keys of the main group
 * with their values still escaped, the other turns an Exec value into the arguments a launcher
 * would pass. Neither keeps state between calls.
 */
#include "support/desktop_entry.h"

#include <sstream>
#include <string_view>

namespace testsupport {

std::map<std::string, std::string> DesktopEntryKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  bool inGroup = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!inGroup || eq == std::string::npos) continue;
    // Only the first '=' divides the line, so "Exec=app a=b" gives the value "app a=b".
    keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return keys;
}

// Two passes, because the file's escapes wrap the quoting: the value "a\\\\b" %f x%% first becomes
// "a\\b" %f x%% and then the two arguments a\b and x%.
std::vector<std::string> DesktopExecArguments(const std::string& value) {
  std::string line;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      line.push_back(c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
    } else {
      line.push_back(value[i]);
    }
  }
  std::vector<std::string> args;
  std::string arg;
  // inArg is kept apart from arg being empty, so that "" yields an empty argument while a %f
  // standing alone yields none.
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '%' && i + 1 < line.size()) {
        // Launchers (GLib's among them) replace field codes before they
        // split, quotes or not.
        if (line[++i] == '%') arg.push_back('%');
      } else if (c == '\\' && i + 1 < line.size() &&
                 std::string_view("\"`$\\").find(line[i + 1]) != std::string::npos) {
        arg.push_back(line[++i]);
      } else {
        arg.push_back(c);
      }
    } else if (c == ' ') {
      if (inArg) args.push_back(arg);
      arg.clear();
      inArg = false;
    } else if (c == '"') {
      quoted = inArg = true;
    } else if (c == '%' && i + 1 < line.size()) {
      if (line[++i] == '%') {
        arg.push_back('%');
        inArg = true;
      }
    } else {
      arg.push_back(c);
      inArg = true;
    }
  }
  if (inArg) args.push_back(arg);
  return args;
}

}  // namespace testsupport
