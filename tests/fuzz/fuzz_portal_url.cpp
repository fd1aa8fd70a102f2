// Arbitrary bytes as a gateway's Location value and as the page a gateway
// answers with: every input gives a record or none, never a crash, and a
// record always holds what a login can use.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "discovery/portal_page.h"
#include "discovery/portal_url.h"

namespace {

bool allDigits(const std::string& s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The same bytes as a gateway's page: the URL it sends the browser to is
// never longer than the page, never empty or padded with white space, and
// goes through the Location rules with the same promises.
void fuzzPage(const std::string& page) {
  // Character references only ever shorten a text.
  if (discovery::htmlUnescape(page).size() > page.size()) __builtin_trap();
  auto url = discovery::redirectURLFromPage(page);
  if (!url) return;
  if (url->empty() || url->size() > page.size()) __builtin_trap();
  if (isSpace(url->front()) || isSpace(url->back())) __builtin_trap();
  auto info = discovery::parsePortalURL(*url, "http://127.0.0.1:8080/connecttest.txt");
  if (info) {
    if (info->ACID.empty() || !allDigits(info->ACID)) __builtin_trap();
    if (info->ServerPort < 0) __builtin_trap();
    if (info->ServerIP.find_first_of("/?#@") != std::string::npos) __builtin_trap();
  }
  // No state between calls.
  if (discovery::redirectURLFromPage(page) != url) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser reports every attempt on standard output; the fuzzer's own
  // messages go to standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  if (!allDigits(discovery::parseACIDFromPath(in))) __builtin_trap();

  auto info = discovery::parsePortalURL(in);
  if (info) {
    if (info->ACID.empty() || !allDigits(info->ACID)) __builtin_trap();
    if (info->ServerPort < 0) __builtin_trap();
    // The host comes out of the authority alone.
    if (info->ServerIP.find_first_of("/?#@") != std::string::npos) __builtin_trap();
  }

  // No state between calls: the same text gives the same record.
  auto again = discovery::parsePortalURL(in);
  if (info.has_value() != again.has_value()) __builtin_trap();
  if (info && (info->ServerIP != again->ServerIP || info->ServerPort != again->ServerPort ||
               info->ACID != again->ACID || info->UseHTTPS != again->UseHTTPS)) {
    __builtin_trap();
  }
  // Resolved against the probe it was found at: the same promises.
  auto atProbe = discovery::parsePortalURL(in, "http://127.0.0.1:8080/probe/connecttest.txt");
  if (atProbe) {
    if (atProbe->ACID.empty() || !allDigits(atProbe->ACID)) __builtin_trap();
    if (atProbe->ServerIP.find_first_of("/?#@") != std::string::npos) __builtin_trap();
  }

  fuzzPage(in);
  return 0;
}
