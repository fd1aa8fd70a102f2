// The server's TLS identity: a self-signed certificate made at every start,
// held in memory only. Clients connect with verification off.
#pragma once

#include <string>

#include <openssl/ssl.h>

namespace portalserver {

// A server context with a fresh key and a certificate for addr; null with
// *error set when OpenSSL fails.
SSL_CTX* MakeSelfSignedContext(const std::string& addr, std::string* error);

}  // namespace portalserver
