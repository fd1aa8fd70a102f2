/*
 * Fills the table of libcurl functions that Curl() hands out. With ROZ_CURL_LIBRARY defined,
 * load() opens that library and looks the functions up by name; otherwise it takes the addresses
 * of the linked ones. Both variants run curl_global_init before they report success. The outcome
 * is kept in a static, so a failed load is not tried again.
 */
#include "net/curl_api.h"

#include "common/result.h"
#include "platform/platform.h"

namespace net {

namespace {

// ok decides whether api may be used: after a failure api can be partly filled.
struct Loaded {
  CurlApi api{};
  bool ok = false;
  std::string why;
};

#if defined(ROZ_CURL_LIBRARY)
// One missing entry makes the whole library unusable (an older libcurl than
// the one built against).
Loaded load() {
  Loaded l;
  auto lib = platform::OpenSharedLibrary(ROZ_CURL_LIBRARY);
  if (!lib.ok()) {
    l.why = "cannot load libcurl: " + lib.error();
    return l;
  }
  void* h = *lib;
  CurlApi& a = l.api;
  std::string missing;
  decltype(&curl_global_init) globalInit = nullptr;
  platform::FindSharedLibraryFunction(h, "curl_global_init", globalInit, missing);
  platform::FindSharedLibraryFunction(h, "curl_easy_init", a.easy_init, missing);
  platform::FindSharedLibraryFunction(h, "curl_easy_setopt", a.easy_setopt, missing);
  platform::FindSharedLibraryFunction(h, "curl_easy_perform", a.easy_perform, missing);
  platform::FindSharedLibraryFunction(h, "curl_easy_getinfo", a.easy_getinfo, missing);
  platform::FindSharedLibraryFunction(h, "curl_easy_cleanup", a.easy_cleanup, missing);
  platform::FindSharedLibraryFunction(h, "curl_easy_strerror", a.easy_strerror, missing);
  platform::FindSharedLibraryFunction(h, "curl_slist_append", a.slist_append, missing);
  platform::FindSharedLibraryFunction(h, "curl_slist_free_all", a.slist_free_all, missing);
  platform::FindSharedLibraryFunction(h, "curl_share_init", a.share_init, missing);
  platform::FindSharedLibraryFunction(h, "curl_share_setopt", a.share_setopt, missing);
  platform::FindSharedLibraryFunction(h, "curl_share_cleanup", a.share_cleanup, missing);
  // Must come before globalInit is called, since a failed lookup can leave that pointer null.
  if (!missing.empty()) {
    l.why = std::string("cannot load libcurl: ") + ROZ_CURL_LIBRARY + " lacks " + missing;
    return l;
  }
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l.why = "cannot load libcurl: curl_global_init failed";
    return l;
  }
  l.ok = true;
  return l;
}
#else
Loaded load() {
  Loaded l;
  // Positional, so the order must follow CurlApi's fields; one appended there but not here would
  // stay null.
  l.api = CurlApi{&curl_easy_init,    &curl_easy_setopt,   &curl_easy_perform, &curl_easy_getinfo,
                  &curl_easy_cleanup, &curl_easy_strerror, &curl_slist_append, &curl_slist_free_all,
                  &curl_share_init,   &curl_share_setopt,  &curl_share_cleanup};
  l.ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!l.ok) l.why = "curl_global_init failed";
  return l;
}
#endif

}  // namespace

const CurlApi* Curl(std::string* why) {
  // Loaded once, by whichever thread asks first; the others wait for it.
  static const Loaded loaded = load();
  // Every failing call gets the stored reason, not just the first; on success *why is left
  // untouched.
  if (!loaded.ok && why) *why = loaded.why;
  // Points into the static, so callers may keep the table without owning it.
  return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace net
