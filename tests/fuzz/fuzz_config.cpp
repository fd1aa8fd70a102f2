// Arbitrary bytes as a settings file (through the decipher) and as the JSON
// inside one: every input gives a record or an error, never a crash, and a
// record that was read writes back to JSON that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "build_config.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const config::ConfigManager mgr = config::NewConfigManager(build::kConfigKey);
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto plain = mgr.decrypt(in);
  if (plain) (void)config::FromJSON(*plain);

  auto cfg = config::FromJSON(in);
  if (cfg) {
    auto again = config::FromJSON(config::ToJSON(*cfg));
    if (!again || !(*again == *cfg)) __builtin_trap();
  }

  // Sealing is reversible for any bytes.
  auto sealed = mgr.encrypt(in);
  if (!sealed) __builtin_trap();
  auto opened = mgr.decrypt(*sealed);
  if (!opened || *opened != in) __builtin_trap();
  return 0;
}
