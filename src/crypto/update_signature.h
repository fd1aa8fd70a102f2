// Signatures of update packages.
//
// A package is installed only when its publisher signed it. The publisher
// signs, with Ed25519, the text
//     <version> "\n" <platform key> "\n" <SHA-256 of the package, lowercase hex>
// and publishes the signature (Base64 of its 64 bytes) beside the package,
// at the package URL with ".sig" appended to its path. Binding the version
// and platform into the signed text keeps an old signed package from being
// offered again as a newer one, or one platform's package as another's.
//
// The client holds only the public key (Base64 of the 32 raw bytes, a build
// setting); the signing half is used by tools/update-sign and by the tests.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace crypto {

// The exact text that is signed.
std::string UpdateSignedText(std::string_view version, std::string_view platformType, std::string_view packageBytes);

// Lowercase hex of the SHA-256 of the bytes.
std::string Sha256Hex(std::string_view bytes);

// Where the signature of the package at url lies: ".sig" appended to the
// path, in front of any query string or fragment.
std::string SignatureURL(std::string_view url);

// Checks the signature (Base64 text, surrounding white space allowed)
// against the public key (Base64 of the 32-byte raw Ed25519 key).
// Errors: "未配置更新公钥", "更新公钥无效", "签名格式错误", "签名不匹配".
common::MaybeError VerifyUpdateSignature(std::string_view publicKeyB64, std::string_view version,
                                         std::string_view platformType, std::string_view packageBytes,
                                         std::string_view signatureB64);

// ---- publisher side ----
struct UpdateKeyPair {
  std::string privatePem;  // PKCS#8 PEM, unencrypted
  std::string publicB64;   // Base64 of the 32 raw bytes
};
common::Result<UpdateKeyPair> GenerateUpdateKeyPair();
// Base64 of the public key belonging to the private key PEM.
common::Result<std::string> UpdatePublicKeyOf(std::string_view privatePem);
// The Base64 signature of the package for that version and platform.
common::Result<std::string> SignUpdatePackage(std::string_view privatePem, std::string_view version,
                                              std::string_view platformType, std::string_view packageBytes);

}  // namespace crypto
