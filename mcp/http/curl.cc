/*
 * Wraps libcurl's C calls so that a null handle or list ends in fatal() and a missing URL part in
 * nullopt.
 */
#include "mcp/http/curl.h"

#include "mcp/fatal.h"

namespace mcp::http {

Url new_url() {
  Url url(curl_url());
  if (!url) fatal("out of memory");
  return url;
}

Handle new_handle() {
  Handle handle{Easy(curl_easy_init()), Multi(curl_multi_init())};
  if (!handle.easy || !handle.multi) fatal("out of memory");
  curl_multi_setopt(handle.multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  return handle;
}

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

void append(List& list, const std::string& line) {
  curl_slist* longer = curl_slist_append(list.get(), line.c_str());
  if (longer == nullptr) fatal("out of memory");
  // The append returns the head of the whole list, so longer normally equals the old pointer.
  // Releasing it first keeps reset() from freeing the nodes just extended.
  static_cast<void>(list.release());
  list.reset(longer);
}

List list_of(const std::vector<std::string>& lines) {
  List list;
  for (const std::string& line : lines) append(list, line);
  return list;
}

}  // namespace mcp::http
