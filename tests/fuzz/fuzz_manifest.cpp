// Arbitrary bytes as the body of update.json: a manifest or an error, never
// a crash; and the version order stays a strict order on what was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = update::ParseUpdateManifest(in);
  if (!m.ok()) {
    if (m.error().empty()) __builtin_trap();
    return 0;
  }
  const std::string& v = m->Version;
  if (update::IsNewerVersion(v, v)) __builtin_trap();
  if (update::IsNewerVersion(v, "1.1.3") && update::IsNewerVersion("1.1.3", v)) __builtin_trap();
  for (const auto& [key, url] : m->Platforms) {
    (void)update::BuiltInPackageName(key);
    (void)url.size();
  }
  return 0;
}
