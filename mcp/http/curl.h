#pragma once
// libcurl's handles as owners (a parsed URL, an easy handle and its multi handle, a
// header list), and the few steps on them that every module of the HTTP client takes.
// Running out of memory for one of them is fatal.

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
struct FreeMulti {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, FreeMulti>;
// An easy handle and the multi handle it is performed on, which keeps its connection
// between calls and lets another thread wake the transfer. The multi handle goes
// first, closing the connection, and the easy handle after it.
struct Handle {
  Easy easy;
  Multi multi;
  explicit operator bool() const { return easy != nullptr; }
};
// A new pair, the multi handle keeping one connection.
Handle new_handle();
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
