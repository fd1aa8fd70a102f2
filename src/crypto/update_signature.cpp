/*
 * Signs update packages and checks those signatures with Ed25519 through OpenSSL. Signing and
 * verification both build their message with UpdateSignedText, so the two sides agree byte for
 * byte on what is covered, and the package enters it only as a hash. Keys and signatures travel as
 * Base64 text, private keys as PEM. No state is kept between calls: each one parses its key afresh
 * and reports failure through its return value.
 */
#include "crypto/update_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>
#include <optional>

#include "common/strings.h"
#include "crypto/base64.h"

namespace crypto {

namespace {

// Ed25519 fixes both sizes, so decoded input of another length is refused before OpenSSL sees it.
constexpr size_t kRawKeySize = 32;
constexpr size_t kSignatureSize = 64;

// These deleters let unique_ptr release the OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string b64(std::string_view raw) { return crypto::base64EncodeWithTable(raw, crypto::kStdBase64Alphabet); }

// Trimming first lets text read from a file keep its final newline.
std::optional<std::string> unb64(std::string_view text) {
  return crypto::base64DecodeWithTable(common::TrimSpace(text), crypto::kStdBase64Alphabet);
}

Pkey readPrivatePem(std::string_view pem) {
  // The BIO reads the caller's bytes in place, so pem must stay alive until parsing ends; the
  // parsed key no longer depends on it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The PEM reader accepts other key types too, such as RSA; those are turned away here and freed
  // by key.
  if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

std::optional<std::string> rawPublicOf(EVP_PKEY* key) {
  std::string raw(kRawKeySize, '\0');
  // In: the buffer's capacity. Out: the bytes written.
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 || len != kRawKeySize) {
    return std::nullopt;
  }
  return raw;
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The explicit size matters, since a digest may contain zero bytes.
  return common::HexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Version "1.2" and platform "win" give 3 + 1 + 3 + 1 + 64 = 72 bytes, with no newline at the end.
// Any change here invalidates signatures already issued.
std::string UpdateSignedText(std::string_view version, std::string_view platformType, std::string_view packageBytes) {
  std::string text(version);
  text += '\n';
  text += platformType;
  text += '\n';
  text += Sha256Hex(packageBytes);
  return text;
}

std::string SignatureURL(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  // Without this, substr(cut) below would throw for a URL with no query or fragment. "a/p.zip?v=2"
  // has cut 7 and becomes "a/p.zip.sig?v=2".
  if (cut == std::string_view::npos) cut = url.size();
  std::string out(url.substr(0, cut));
  out += ".sig";
  out += url.substr(cut);
  return out;
}

// An empty result means the signature matches; otherwise the text says why not. The key is checked
// before the signature, so a bad key setting is reported first.
common::MaybeError VerifyUpdateSignature(std::string_view publicKeyB64, std::string_view version,
                                         std::string_view platformType, std::string_view packageBytes,
                                         std::string_view signatureB64) {
  if (common::TrimSpace(publicKeyB64).empty()) return std::string("未配置更新公钥");
  auto rawKey = unb64(publicKeyB64);
  if (!rawKey || rawKey->size() != kRawKeySize) return std::string("更新公钥无效");
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(rawKey->data()), rawKey->size()));
  if (!key) return std::string("更新公钥无效");

  auto sig = unb64(signatureB64);
  if (!sig || sig->size() != kSignatureSize) return std::string("签名格式错误");

  std::string text = UpdateSignedText(version, platformType, packageBytes);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing and takes the whole message
  // in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return std::string("签名不匹配");
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // A mismatch gives 0 and other errors may give a negative value, so only exactly 1 counts as
  // success.
  if (ok != 1) return std::string("签名不匹配");
  return std::nullopt;
}

common::Result<UpdateKeyPair> GenerateUpdateKeyPair() {
  using R = common::Result<UpdateKeyPair>;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return R::Err("密钥生成失败");
  }
  // Ownership is taken at once, so the later error returns free the key.
  Pkey key(raw);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return R::Err("私钥导出失败");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so the PEM is copied out while bio still lives.
  long len = BIO_get_mem_data(bio.get(), &data);
  UpdateKeyPair pair;
  pair.privatePem.assign(data, static_cast<size_t>(len));
  auto pub = rawPublicOf(key.get());
  if (!pub) return R::Err("公钥导出失败");
  pair.publicB64 = b64(*pub);
  return R::Ok(std::move(pair));
}

common::Result<std::string> UpdatePublicKeyOf(std::string_view privatePem) {
  using R = common::Result<std::string>;
  Pkey key = readPrivatePem(privatePem);
  if (!key) return R::Err("私钥无效(需要 Ed25519 PEM)");
  auto pub = rawPublicOf(key.get());
  if (!pub) return R::Err("公钥导出失败");
  return R::Ok(b64(*pub));
}

// Ed25519 signing is deterministic: the same key, version, platform and package give the same
// signature again.
common::Result<std::string> SignUpdatePackage(std::string_view privatePem, std::string_view version,
                                              std::string_view platformType, std::string_view packageBytes) {
  using R = common::Result<std::string>;
  Pkey key = readPrivatePem(privatePem);
  if (!key) return R::Err("私钥无效(需要 Ed25519 PEM)");
  std::string text = UpdateSignedText(version, platformType, packageBytes);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(kSignatureSize, '\0');
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      len != kSignatureSize) {
    return R::Err("签名失败");
  }
  return R::Ok(b64(sig));
}

}  // namespace crypto
