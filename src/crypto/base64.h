// Base64 with a caller-supplied alphabet (the pad is always "=").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr char kStdBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64EncodeWithTable(std::string_view data, std::string_view alphabet);

// Strict decoding (padding required, no white space); none on any fault.
// The client itself never decodes with a private alphabet; the settings file
// reader and the bundled server do.
std::optional<std::string> base64DecodeWithTable(std::string_view text, std::string_view alphabet);

}  // namespace crypto
