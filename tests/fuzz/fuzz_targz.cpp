// Arbitrary bytes as a tar.gz update package.
#include "update/updater.h"
#include "fuzz_archive_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzarchive::run(data, size, [](const std::string& in, const std::string& out) {
    return update::extractTarGz(in, out, "rozivoveru.exe");
  });
  return 0;
}
