// Memory floor of a C++ program that speaks HTTPS through libcurl with
// OpenSSL: it sets libcurl up and, given a URL and a CA file, posts one small
// JSON body there over a verified TLS connection, as the local master does.
// Prints "ready" (after the answer, if any) and then waits for the end of its
// standard input, so that its peak and proportional memory can be read
// meanwhile. Exits with 1 when the post fails.
//
//   floor_https [URL CA_FILE]
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

bool post(const std::string& url, const std::string& ca_file) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  const std::string body = R"({"task_name": "floor", "group_info_list": ""})";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) std::fprintf(stderr, "post failed: %s\n", curl_easy_strerror(rc));
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status >= 200 && status <= 299;
}

}  // namespace

int main(int argc, char** argv) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  if (argc > 2 && !post(argv[1], argv[2])) return 1;
  if (write(STDOUT_FILENO, "ready\n", 6) != 6) return 1;
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
