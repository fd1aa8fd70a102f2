// Libraries loaded at run time: what the program finds in them, and a clear
// error for one that is not there.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(SharedLibrary, AFunctionOfALoadedLibraryIsFoundAndAMissingLibraryIsAnError) {
  const std::string name = platform::kIsWindows ? "kernel32.dll" : "libc.so.6";
  const char* function = platform::kIsWindows ? "GetCurrentProcessId" : "getpid";
  auto lib = platform::OpenSharedLibrary(name);
  ASSERT_TRUE(lib.ok()) << lib.error();
  EXPECT_NE(platform::SharedLibrarySymbol(*lib, function), nullptr);
  EXPECT_EQ(platform::SharedLibrarySymbol(*lib, "no_such_function_anywhere"), nullptr);

  auto missing = platform::OpenSharedLibrary("libno-such-library-here.so.9");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("libno-such-library-here.so.9"), std::string::npos) << missing.error();
}

}  // namespace
