#pragma once
// libcurl's handles as owners (a parsed URL, an easy handle, a header list), and the
// few steps on them that every room of the HTTP client takes. Running out of memory
// for one of them is fatal.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mcp::http {

struct FreeUrl {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, FreeUrl>;
struct FreeEasy {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, FreeEasy>;
struct FreeList {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, FreeList>;

// A new, empty URL handle.
Url new_url();
// One part of a URL, as libcurl writes it; nothing when it has none.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned int flags = 0);
// Adds a line to a header list.
void append(List& list, const std::string& line);
List list_of(const std::vector<std::string>& lines);

}  // namespace mcp::http
