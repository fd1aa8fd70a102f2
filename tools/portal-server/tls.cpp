/*
 * Builds a server-side TLS context around a key pair and certificate generated in memory. The
 * certificate is filled in, signed with its own key and then loaded into the context together with
 * that key. When a step fails, opensslError joins its name to OpenSSL's reason for the caller.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>

namespace portalserver {

namespace {

// Takes the oldest entry off the thread's OpenSSL error queue; an empty queue gives the fallback
// text.
std::string opensslError(const char* step) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(step) + ": " + (e ? buf : "unknown OpenSSL error");
}

// The certificate is both issuer and subject here, as it signs itself. A value that does not parse
// gives false, for instance an "IP:" entry whose address is a host name.
bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed whether or not this succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

SSL_CTX* MakeSelfSignedContext(const std::string& addr, std::string* error) {
  // RSA rather than an elliptic curve: every TLS stack the client may be
  // built on (OpenSSL, Schannel under Wine) takes it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) {
    *error = opensslError("key generation");
    return nullptr;
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) {
    *error = opensslError("X509_new");
    return nullptr;
  }
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, keeping the serial positive and within eight bytes when encoded.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts a day back, so a client whose clock runs somewhat behind still finds the certificate
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("portal-server"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(addr.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!addExtension(cert.get(), NID_subject_alt_name, "IP:" + addr + ",DNS:localhost") ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) {
    *error = opensslError("certificate extensions");
    return nullptr;
  }
  // The signature covers every field set above, so signing has to come last.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) {
    *error = opensslError("X509_sign");
    return nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *error = opensslError("SSL_CTX_new");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No session tickets: each connection stands alone, as the client uses them.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // The context takes its own references, so key and cert can be released on return.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *error = opensslError("SSL_CTX_use_certificate");
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace portalserver
