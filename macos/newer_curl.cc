// Built only by the Mac check, which expects the link to refuse it: curl_easy_header
// came with libcurl 7.83.0, after the system libcurl of the deployment target.
#include <curl/curl.h>

int main() {
  curl_header* header = nullptr;
  return curl_easy_header(nullptr, "date", 0, CURLH_HEADER, -1, &header) == CURLHE_OK ? 0 : 1;
}
