// UTF-8 as every part of the program reads it: strictly (no overlong forms,
// no surrogate halves, nothing above U+10FFFF), one bad byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
inline constexpr char32_t kReplacementRune = 0xFFFD;

// One sequence read at a position: its code point and byte length. A byte
// that starts no well-formed sequence gives length 0 (the caller decides
// whether that is U+FFFD, an escape or an error).
struct Rune {
  char32_t cp = 0;
  size_t len = 0;
  bool valid() const { return len != 0; }
};
Rune Decode(std::string_view s, size_t i);

// Decodes at s[i] and advances i: a well-formed sequence gives its code
// point, any other byte gives U+FFFD and consumes exactly that byte.
char32_t Next(std::string_view s, size_t& i);

void Append(std::string& out, char32_t cp);

// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace common::utf8
