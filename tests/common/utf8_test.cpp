/*
 * Checks UTF-8 handling at two levels: Decode reports a malformed sequence with length 0, while
 * Next and ToValid replace it and carry on. The second test ties these together, as appending the
 * code points that Next gave must rebuild the text ToValid returns.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace common::utf8 {
namespace {

struct Case {
  const char* what;
  std::string bytes;
  char32_t cp;  // the first sequence's code point; 0 with len 0 for a bad byte
  size_t len;
};

TEST(Utf8, DecodeAcceptsWellFormedSequencesOnly) {
  const Case cases[] = {
      {"ASCII", "A", U'A', 1},
      {"two bytes", "\xC3\xA9", U'\u00E9', 2},
      {"three bytes", "\xE8\xAE\xA4", U'\u8BA4', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"overlong two", "\xC0\x80", 0, 0},
      {"overlong three", "\xE0\x80\x80", 0, 0},
      {"overlong four", "\xF0\x80\x80\x80", 0, 0},
      {"surrogate half", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"lone continuation", "\x80", 0, 0},
      {"cut short", "\xE8\xAE", 0, 0},
      {"bad continuation", "\xE8\x41\xA4", 0, 0},
      {"never a lead byte", "\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    const Rune r = Decode(c.bytes, 0);
    EXPECT_EQ(r.len, c.len) << c.what;
    // For a refused sequence the length alone is checked, and the code point is left open.
    if (c.len) {
      EXPECT_EQ(r.cp, c.cp) << c.what;
    }
  }
}

TEST(Utf8, NextAndToValidReplaceOneBadByteAtATime) {
  const std::string text =
      "a\xE8\xAE\xA4\xE8\xAE"
      "b\xC0\x80";
  // Next moves i itself, past a bad byte too, or the loop would not end.
  size_t i = 0;
  std::u32string seen;
  while (i < text.size()) seen.push_back(Next(text, i));
  // E8 AE is a three-byte sequence cut off by the b: it gives two replacements, one per byte, and
  // the b survives.
  EXPECT_EQ(seen, (std::u32string{U'a', U'\u8BA4', 0xFFFD, 0xFFFD, U'b', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(ToValid(text),
            "a\xE8\xAE\xA4\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");

  std::string out;
  for (char32_t cp : seen) Append(out, cp);
  EXPECT_EQ(out, ToValid(text));
}

}  // namespace
}  // namespace common::utf8
