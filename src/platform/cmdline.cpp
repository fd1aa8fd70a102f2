// Command lines written for someone else to split again: the Windows
// command line for an argument list (Windows hands a program one string; the
// program's C runtime or CommandLineToArgvW splits it), and one argument of
// a desktop entry's Exec key (split by the desktop's launcher). Quoting each
// argument the way its splitter undoes it makes every argument arrive as
// exactly one argument, whatever blanks, quotes or backslashes it holds.
#include <string_view>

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

// The launcher first undoes the file's string escapes (\s \n \t \r \\),
// then splits at blanks; inside double quotes \" \` \$ \\ stand for the
// character. So a quoted argument's backslash is written four times and the
// other three characters get an escaped backslash before them. A "%" starts
// a field code and is doubled either way. Line ends and tabs are written as
// string escapes, so the value stays on its line.
std::string DesktopExecArg(const std::string& arg) {
  bool plain = !arg.empty();
  for (unsigned char c : arg) {
    if (c <= ' ' || std::string_view("\"'\\><~|&;$*?#()`=").find(static_cast<char>(c)) != std::string_view::npos) {
      plain = false;
    }
  }
  std::string out = plain ? "" : "\"";
  for (char c : arg) {
    if (c == '%') {
      out.append("%%");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (!plain && c == '\\') {
      out.append("\\\\\\\\");  // string escape of the quoting escape: four
    } else if (!plain && (c == '"' || c == '`' || c == '$')) {
      out.append("\\\\");  // the quoting escape, itself escaped as a string
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  if (!plain) out.push_back('"');
  return out;
}

}  // namespace platform
