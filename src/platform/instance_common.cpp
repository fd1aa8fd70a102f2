// What both halves of the instance channel read the same way.
#include "platform/instance.h"

namespace platform {

ChannelLineReader::State ChannelLineReader::Add(std::string_view bytes) {
  if (state_ != State::More) return state_;
  const size_t nl = bytes.find('\n');
  const std::string_view part = bytes.substr(0, nl);
  // Never more than kMaxLine bytes kept, however much arrives at once.
  if (line_.size() + part.size() > kMaxLine) {
    line_.clear();
    return state_ = State::TooLong;
  }
  line_.append(part);
  if (nl != std::string_view::npos) state_ = State::Line;
  return state_;
}

}  // namespace platform
