// The floor of the console mode's memory: a program that only makes one
// request with libcurl (linked, so every library it brings is mapped, as the
// client's loaded one is) and then waits to be ended.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>

namespace {
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_curl_floor <url>\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, argv[1]);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  std::printf("%s\n", rc == CURLE_OK ? "done" : curl_easy_strerror(rc));
  std::fflush(stdout);
  for (;;) pause();
}
