// Arbitrary bytes as they could arrive on the one-client channel, cut into
// pieces of arbitrary sizes: the line reader never keeps more than its bound,
// and what it answers depends on the bytes alone, not on how they were cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/instance.h"

using platform::ChannelLineReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece sizes (low half) and how often the rest
  // arrives over again (high half), so lines longer than the bound come up
  // from small inputs too.
  const size_t seed = data[0] & 15;
  const size_t repeats = 1 + (data[0] >> 4);
  const std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string all;
  for (size_t i = 0; i < repeats; ++i) all.append(payload);
  const std::string_view in(all);

  // What the whole input must give: the text before the first newline when
  // it is short enough, else a refusal; nothing yet without a newline.
  const size_t nl = in.find('\n');
  const size_t before = nl == std::string_view::npos ? in.size() : nl;
  ChannelLineReader::State want = ChannelLineReader::State::More;
  if (before > ChannelLineReader::kMaxLine) {
    want = ChannelLineReader::State::TooLong;
  } else if (nl != std::string_view::npos) {
    want = ChannelLineReader::State::Line;
  }

  ChannelLineReader reader;
  ChannelLineReader::State got = ChannelLineReader::State::More;
  size_t at = 0, piece = 0;
  while (at < in.size()) {
    const size_t len = std::min(in.size() - at, 1 + (seed * 31 + piece * 7) % 600);
    const ChannelLineReader::State before_add = got;
    got = reader.Add(in.substr(at, len));
    // A final answer stays final.
    if (before_add != ChannelLineReader::State::More && got != before_add) __builtin_trap();
    if (reader.line().size() > ChannelLineReader::kMaxLine) __builtin_trap();
    at += len;
    ++piece;
  }
  if (got != want) __builtin_trap();
  if (got == ChannelLineReader::State::Line) {
    if (reader.line() != in.substr(0, nl)) __builtin_trap();
    if (reader.line().find('\n') != std::string::npos) __builtin_trap();
  }
  if (got == ChannelLineReader::State::TooLong && !reader.line().empty()) __builtin_trap();
  return 0;
}
