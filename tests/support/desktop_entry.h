// Reading a desktop entry as a desktop reads it, written here apart from the
// program's own writer so the tests check that writer against the format and
// not against itself.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The keys of the [Desktop Entry] group with their values as written (string
// escapes still in); a key written twice keeps its first value.
std::map<std::string, std::string> DesktopEntryKeys(const std::string& text);

// One Exec value as a launcher reads it: first the string escapes of the
// file (\s \n \t \r \\), then the arguments, split at blanks, a
// double-quoted one with \" \` \$ \\ escaped inside; "%%" is a percent sign,
// also inside quotes, any other field code (%f, %U, ...) stands for nothing.
std::vector<std::string> DesktopExecArguments(const std::string& value);

}  // namespace testsupport
