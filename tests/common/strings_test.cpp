// Text helpers that are not about UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "common/strings.h"

namespace {

// A wiped text is empty, keeps its buffer, and that buffer holds zero bytes
// only, also where an earlier, longer text lay beyond the current one.
TEST(WipeString, ZeroesTheWholeBufferAndEmptiesTheText) {
  struct Case {
    const char* name;
    std::string longer;  // written first
    std::string text;    // what is wiped
  } cases[] = {
      {"short (inside the object)", "", "pw"},
      {"long (on the heap)", "", "a password much longer than the small-text buffer"},
      {"a shorter text after a longer one", "first a long password of fifty bytes or so......", "short"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = c.longer;
    s = c.text;
    const size_t capacity = s.capacity();
    const char* buffer = s.data();
    common::WipeString(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), buffer) << "the buffer was given back unwiped";
    EXPECT_EQ(s.capacity(), capacity);
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));
  }
}

}  // namespace
