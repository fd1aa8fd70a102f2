// The libcurl functions the HTTP client uses, reached through one table.
//
// Where the build does not link libcurl (Linux), it is loaded by name at the
// first request, on the thread that makes it: linked, libcurl and the thirty
// libraries it brings (TLS, Kerberos, LDAP, SSH, IDN, ...) cost every start
// about 12 ms before main, on the way to the first frame, although the
// first request comes later and never on the window's thread. The Windows
// build links its own static libcurl, which costs nothing to load.
#pragma once

#include <curl/curl.h>

#include <string>

namespace net {

struct CurlApi {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
};

// The table, loaded and curl_global_init'ed once, on first use; null when
// libcurl cannot be loaded, with the reason in *why.
const CurlApi* Curl(std::string* why = nullptr);

}  // namespace net
