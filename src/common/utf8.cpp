/*
 * Reads and writes UTF-8 around one strict decoder. Next and ToValid both ask Decode for a
 * sequence and step over a single byte when it fails; Next then returns U+FFFD, while ToValid
 * writes it into its copy. Append goes the other way, from code point to bytes.
 */
#include "common/utf8.h"

namespace common::utf8 {

// i must be below s.size(), because the first byte is read unchecked. For E2 82 AC, cp starts at
// 2, grows to 0x82 and then to 0x20AC, with length 3.
Rune Decode(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return Rune{b0, 1};
  size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogate halves
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return Rune{};
  }
  // need counts the bytes after the first, so i + need is the last index read; a sequence cut off
  // by the end of the text is refused here.
  if (i + need >= s.size()) return Rune{};
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char b = byte(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return Rune{};
    cp = (cp << 6) | (b & 0x3F);
  }
  return Rune{cp, need + 1};
}

char32_t Next(std::string_view s, size_t& i) {
  const Rune r = Decode(s, i);
  if (!r.valid()) {
    ++i;
    return kReplacementRune;
  }
  i += r.len;
  return r.cp;
}

void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    if (r.valid()) {
      out.append(s.substr(i, r.len));
      i += r.len;
    } else {
      // One bad byte becomes three, so the result can outgrow the reserved size.
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

}  // namespace common::utf8
