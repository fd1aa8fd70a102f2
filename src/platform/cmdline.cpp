// The Windows command line for an argument list. Windows hands a program one
// string; the program's C runtime (or CommandLineToArgvW) splits it again.
// Quoting each argument the way that splitter undoes it makes every argument
// arrive as exactly one argument, whatever blanks, quotes or backslashes it
// holds.
#include "platform/platform.h"

namespace platform {

namespace {

// Rules of the splitter: blanks and tabs separate arguments outside double
// quotes; 2n backslashes before a quote give n backslashes and the quote
// delimits; 2n+1 backslashes before a quote give n backslashes and a literal
// quote; backslashes not before a quote are literal.
std::string quoteArg(const std::string& s) {
  if (s.empty()) return "\"\"";
  if (s.find_first_of(" \t\n\v\"") == std::string::npos) return s;
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < s.size() && s[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == s.size()) {
      // Doubled, so the closing quote stays a delimiter.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (s[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(s[i]);
    }
  }
  out.push_back('"');
  return out;
}

// The program name is split by simpler rules (quotes only, no backslash
// escapes), so it is only put in quotes.
std::string quoteProgram(const std::string& s) {
  if (!s.empty() && s.find_first_of(" \t") == std::string::npos) return s;
  return "\"" + s + "\"";
}

}  // namespace

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += i == 0 ? quoteProgram(args[i]) : quoteArg(args[i]);
  }
  return line;
}

}  // namespace platform
