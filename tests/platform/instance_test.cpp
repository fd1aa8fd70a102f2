// The instance channel on both systems: the first claim serves, a second
// one is told that someone else holds the name, and requests and answers
// cross as single lines. Each test uses a name of its own (and on Linux a
// runtime directory of its own), so tests running side by side never meet.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

constexpr int kAskMs = 10000;

class Instance : public testing::Test {
 protected:
  Instance() : env_("XDG_RUNTIME_DIR", dir_.path()) {
    name_ = "roz-inst-test-" + std::to_string(std::random_device{}());
  }

  // A claim that must succeed; its handler answers "<tag>:<request>".
  std::unique_ptr<InstanceServer> claim(const std::string& tag) {
    auto r = ClaimInstance(name_, [tag](const std::string& cmd) { return tag + ":" + cmd; });
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : nullptr;
  }

  testsupport::TempDir dir_{"roz-inst"};
  testsupport::ScopedEnv env_;
  std::string name_;
};

TEST_F(Instance, RequestsAndAnswersCrossAsSingleLines) {
  struct Case {
    std::string request, answer;  // the handler's answer
    std::string seen, received;   // what the handler got, what the asker got
  };
  const Case cases[] = {
      {"show", "ok", "show", "ok"},
      {"状态", "在线 10.0.0.1", "状态", "在线 10.0.0.1"},
      {"", "", "", ""},
      // A newline ends a line: what follows it never crosses.
      {"show\nquit", "ok\nmore", "show", "ok"},
  };
  // Shared with the server's thread.
  std::mutex mu;
  std::string seen;
  std::string answer;
  std::thread::id handlerThread;
  auto r = ClaimInstance(name_, [&](const std::string& cmd) {
    std::lock_guard<std::mutex> lock(mu);
    handlerThread = std::this_thread::get_id();
    seen = cmd;
    return answer;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      answer = c.answer;
      seen = "(not called)";
    }
    EXPECT_EQ(AskInstance(name_, c.request, kAskMs), std::optional<std::string>(c.received)) << c.request;
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen, c.seen) << c.request;
  }
  // The handler runs on the server's own thread.
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_NE(handlerThread, std::this_thread::get_id());
  EXPECT_NE(handlerThread, std::thread::id());
}

TEST_F(Instance, TheNameIsHeldWhileTheFirstLivesAndFreeAfterwards) {
  EXPECT_EQ(AskInstance(name_, "show", kAskMs), std::nullopt) << "nobody serves the name yet";
  auto first = claim("first");
  ASSERT_TRUE(first);
  auto second = ClaimInstance(name_, [](const std::string&) { return std::string("second"); });
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, nullptr) << "a second claim won while the first lives";
  // The failed claim disturbed nothing: the first still answers.
  EXPECT_EQ(AskInstance(name_, "show", kAskMs), std::optional<std::string>("first:show"));

  first.reset();
  EXPECT_EQ(AskInstance(name_, "show", kAskMs), std::nullopt) << "the first still answers after it was destroyed";
  auto third = claim("third");
  ASSERT_TRUE(third);
  EXPECT_EQ(AskInstance(name_, "show", kAskMs), std::optional<std::string>("third:show"));
}

TEST_F(Instance, AnotherNameIsAnotherInstance) {
  auto first = claim("first");
  ASSERT_TRUE(first);
  const std::string other = name_ + "-other";
  EXPECT_EQ(AskInstance(other, "show", kAskMs), std::nullopt);
  auto r = ClaimInstance(other, [](const std::string&) { return std::string("other"); });
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ(AskInstance(other, "x", kAskMs), std::optional<std::string>("other"));
  EXPECT_EQ(AskInstance(name_, "x", kAskMs), std::optional<std::string>("first:x"));
}

}  // namespace
// The line reader the channel's two ends share: the text before the first
// newline, however the bytes were cut; a bound on what is kept.
TEST(ChannelLineReader, OneLineWhateverThePiecesAndNothingTooLong) {
  using State = ChannelLineReader::State;
  const std::string longest(ChannelLineReader::kMaxLine, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    State state;
    std::string line;
  };
  const Case cases[] = {
      {"one piece", {"status\n"}, State::Line, "status"},
      {"split before the newline", {"sta", "tus", "\n"}, State::Line, "status"},
      {"what follows the newline is dropped", {"show\nlogout\n"}, State::Line, "show"},
      {"an empty line", {"\n"}, State::Line, ""},
      {"no newline yet", {"offline ", "未登录"}, State::More, "offline 未登录"},
      {"the longest line", {longest, "\n"}, State::Line, longest},
      {"one byte too many without a newline", {longest, "x"}, State::TooLong, ""},
      {"too long in one piece", {longest + "x\n"}, State::TooLong, ""},
      {"final once refused", {longest + "x", "\n"}, State::TooLong, ""},
      {"final once a line", {"a\n", std::string(10000, 'y')}, State::Line, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelLineReader reader;
    State state = State::More;
    for (const auto& p : c.pieces) state = reader.Add(p);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(reader.line(), c.line);
  }
}

}  // namespace platform
