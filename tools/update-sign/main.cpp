// update-sign: the publisher's half of signed updates.
//
//   update-sign keygen <priv.pem> <pub.b64>
//   update-sign pubkey <priv.pem>
//   update-sign sign   <priv.pem> <version> <platform> <package>
//   update-sign verify <pub.b64> <version> <platform> <package> [<signature>]
//
// The public key (the text in pub.b64) is what a release build is configured
// with (-DROZ_UPDATE_PUBKEY=...). sign writes <package>.sig, to be published
// beside the package; verify reads it from there unless a path is given.
#include <cstdio>
#include <string>

#include "common/strings.h"
#include "crypto/update_signature.h"
#include "platform/platform.h"

namespace {

int usage() {
  std::fputs(
      "用法:\n"
      "  update-sign keygen <priv.pem> <pub.b64>\n"
      "  update-sign pubkey <priv.pem>\n"
      "  update-sign sign   <priv.pem> <version> <platform> <package>\n"
      "  update-sign verify <pub.b64> <version> <platform> <package> [<signature>]\n",
      stderr);
  return 2;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "update-sign: %s\n", what.c_str());
  return 1;
}

// A key argument is a file holding the text, or the text itself.
std::string keyText(const std::string& arg) {
  if (platform::PathExists(arg)) {
    auto r = platform::ReadFile(arg);
    if (r) return common::TrimSpace(*r);
  }
  return common::TrimSpace(arg);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];

  if (cmd == "keygen" && argc == 4) {
    if (platform::PathExists(argv[2])) return fail(std::string(argv[2]) + " 已存在, 不覆盖私钥");
    auto pair = crypto::GenerateUpdateKeyPair();
    if (!pair) return fail(pair.error());
    if (auto e = platform::WriteFile(argv[2], pair->privatePem, 0600)) return fail(*e);
    if (auto e = platform::WriteFile(argv[3], pair->publicB64 + "\n", 0644)) return fail(*e);
    std::printf("%s\n", pair->publicB64.c_str());
    return 0;
  }
  if (cmd == "pubkey" && argc == 3) {
    auto pem = platform::ReadFile(argv[2]);
    if (!pem) return fail(pem.error());
    auto pub = crypto::UpdatePublicKeyOf(*pem);
    if (!pub) return fail(pub.error());
    std::printf("%s\n", pub->c_str());
    return 0;
  }
  if (cmd == "sign" && argc == 6) {
    auto pem = platform::ReadFile(argv[2]);
    if (!pem) return fail(pem.error());
    auto pkg = platform::ReadFile(argv[5]);
    if (!pkg) return fail(pkg.error());
    auto sig = crypto::SignUpdatePackage(*pem, argv[3], argv[4], *pkg);
    if (!sig) return fail(sig.error());
    std::string out = std::string(argv[5]) + ".sig";
    if (auto e = platform::WriteFile(out, *sig + "\n", 0644)) return fail(*e);
    std::printf("%s\n", out.c_str());
    return 0;
  }
  if (cmd == "verify" && (argc == 6 || argc == 7)) {
    auto pkg = platform::ReadFile(argv[5]);
    if (!pkg) return fail(pkg.error());
    std::string sigPath = argc == 7 ? argv[6] : std::string(argv[5]) + ".sig";
    auto sig = platform::ReadFile(sigPath);
    if (!sig) return fail(sig.error());
    if (auto e = crypto::VerifyUpdateSignature(keyText(argv[2]), argv[3], argv[4], *pkg, *sig)) return fail(*e);
    std::printf("签名有效\n");
    return 0;
  }
  return usage();
}
