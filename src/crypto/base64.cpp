/*
 * Turns bytes into padded Base64 text and back, three bytes to four characters, with an alphabet
 * the caller passes on each call. Neither direction keeps state, so both must be given the same
 * alphabet for the data to survive the round trip.
 */
#include "crypto/base64.h"

#include <array>

namespace crypto {

std::string base64EncodeWithTable(std::string_view data, std::string_view alphabet) {
  std::string out;
  // Too short an alphabet gives the same empty result as empty data.
  if (data.empty() || alphabet.size() < 64) return out;
  out.reserve((data.size() + 2) / 3 * 4);
  // Without the cast, a byte above 127 could be negative where char is signed and index outside
  // the alphabet.
  auto b = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    out.push_back(alphabet[b(i) >> 2]);
    out.push_back(alphabet[((b(i) & 3) << 4) | (b(i + 1) >> 4)]);
    out.push_back(alphabet[((b(i + 1) & 15) << 2) | (b(i + 2) >> 6)]);
    out.push_back(alphabet[b(i + 2) & 63]);
  }
  size_t rest = data.size() - i;
  // One byte left: 0x41 gives indexes 16 and 16, "QQ==" in the standard alphabet.
  if (rest == 1) {
    out.push_back(alphabet[b(i) >> 2]);
    out.push_back(alphabet[(b(i) & 3) << 4]);
    out.append("==");
  } else if (rest == 2) {
    out.push_back(alphabet[b(i) >> 2]);
    out.push_back(alphabet[((b(i) & 3) << 4) | (b(i + 1) >> 4)]);
    out.push_back(alphabet[(b(i + 1) & 15) << 2]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64DecodeWithTable(std::string_view text, std::string_view alphabet) {
  // Empty text passes and decodes to an empty string, not to none.
  if (alphabet.size() != 64 || text.size() % 4 != 0) return std::nullopt;
  std::array<int, 256> rev;
  rev.fill(-1);
  for (size_t i = 0; i < 64; ++i) {
    unsigned char c = static_cast<unsigned char>(alphabet[i]);
    if (c == '=' || rev[c] != -1) return std::nullopt;  // not a usable alphabet
    rev[c] = static_cast<int>(i);
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (c == '=') {
        // Padding only at the end of the last group, one or two of them.
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pads;
        continue;
      }
      // After a pad only another pad may follow, so "QQ=A" is refused.
      if (pads > 0 || rev[c] < 0) return std::nullopt;
      v[k] = rev[c];
    }
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    // Each pad drops one byte: "QUI=" holds 16, 20, 8 and gives 65, 66.
    if (pads < 2) out.push_back(static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2)));
    if (pads < 1) out.push_back(static_cast<char>(((v[2] & 3) << 6) | v[3]));
  }
  return out;
}

}  // namespace crypto
