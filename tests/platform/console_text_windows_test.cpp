// Windows only: the text console tools (rasdial, netsh) print in the
// system's code page reaches the rest of the program as UTF-8. The stand-in
// tool is this test program in its "bytes" mode (process_test.cpp), which
// writes the bytes it is given as they are.
#include <gtest/gtest.h>

#include <string>

#include "common/signal.h"
#include "common/strings.h"
#include "platform/platform.h"
#include "support/scoped_env.h"

namespace platform {
namespace {

// "已连接" in code page 936 (GBK).
const std::string kConnectedGbk = "\xd2\xd1\xc1\xac\xbd\xd3";
// rasdial's answer on a Chinese system, in code page 936, and as UTF-8.
const std::string kDialGbk =
    "\xd5\xfd\xd4\xda\xc1\xac\xbd\xd3\xb5\xbd \xbf\xed\xb4\xf8\xc1\xac\xbd\xd3...\r\n"
    "\xd2\xd1\xc1\xac\xbd\xd3 \xbf\xed\xb4\xf8\xc1\xac\xbd\xd3\xa1\xa3\r\n";
const std::string kDialUtf8 = "正在连接到 宽带连接...\r\n已连接 宽带连接。\r\n";

ProcessResult runStandIn(const std::string& bytes, bool cancellable) {
  testsupport::ScopedEnv child("ROZ_PROCESS_CHILD", "bytes");
  if (cancellable) return RunHidden(ExecutablePath(), {common::HexLower(bytes)}, common::NewSignal());
  return RunHidden(ExecutablePath(), {common::HexLower(bytes)});
}

TEST(ConsoleText, ReadsTheToolsCodePageAsUtf8) {
  struct Case {
    unsigned codePage;
    std::string in;
    std::string want;
  } cases[] = {
      {936, kConnectedGbk, "已连接"},
      {936, kDialGbk, kDialUtf8},
      {936, "Command completed successfully.\r\n", "Command completed successfully.\r\n"},
      {936, "", ""},
      {437, "caf\x82 \xb0", "café ░"},
      // Already UTF-8: unchanged, even where it is not valid UTF-8.
      {65001, kDialUtf8, kDialUtf8},
      {65001, kConnectedGbk, kConnectedGbk},
      // A code page the system does not know: the bytes as written.
      {12345, kConnectedGbk, kConnectedGbk},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleTextToUtf8(c.in, c.codePage), c.want) << c.codePage << " " << common::HexLower(c.in);
  }
}

// Whatever the system's code page, the output arrives converted from it.
// Under any code page but UTF-8 these bytes read as other characters than
// the bytes themselves, so an unconverted output cannot pass.
TEST(ConsoleText, RunHiddenConvertsWithTheSystemsCodePage) {
  const unsigned cp = ToolOutputCodePage();
  if (cp == 65001) GTEST_SKIP() << "the system's code page is UTF-8";
  const std::string written = kConnectedGbk + " ok\r\n";
  const std::string want = ConsoleTextToUtf8(written, cp);
  ASSERT_NE(want, written) << "code page " << cp;
  for (bool cancellable : {false, true}) {
    auto r = runStandIn(written, cancellable);
    EXPECT_EQ(r.error, "") << cancellable;
    EXPECT_EQ(r.output, want) << cancellable;
  }
}

// What a Chinese Windows gives: the dialer's "已连接" in code page 936 is
// found in the output. Runs only where the system's code page is 936: the
// test_platform_zh_CN run under Wine (tests/CMakeLists.txt) demands that it
// ran and passed.
TEST(ChineseConsole, DialerOutputReadsAsUtf8) {
  const unsigned cp = ToolOutputCodePage();
  if (cp != 936) GTEST_SKIP() << "the system's code page is " << cp << ", not 936";
  for (bool cancellable : {false, true}) {
    auto r = runStandIn(kDialGbk, cancellable);
    EXPECT_EQ(r.error, "") << cancellable;
    EXPECT_EQ(r.output, kDialUtf8) << cancellable;
    EXPECT_TRUE(common::Contains(r.output, "已连接")) << cancellable;
  }
}

}  // namespace
}  // namespace platform
