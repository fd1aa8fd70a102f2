// What reaches the terminal of a text that may carry a server's bytes.
#include <gtest/gtest.h>

#include <string>

#include "common/console.h"

namespace {

TEST(TerminalSafe, ControlsAreWrittenAsEscapesAndTextStays) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"已连接: 登录成功!\n", "已连接: 登录成功!\n"},
      {"tab\tstays", "tab\tstays"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"over\rwrite", "over\\x0dwrite"},
      {"bell\a del\x7f nul" + std::string(1, '\0'), "bell\\x07 del\\x7f nul\\x00"},
      // C1 controls as UTF-8 (U+009B is a CSI on some terminals), and the
      // same byte alone, which is no UTF-8.
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\u009b2J"},
      {"lone \x9b"
       "2J",
       "lone \\x9b2J"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(common::TerminalSafe(c.in), c.out);
  }
}

}  // namespace
