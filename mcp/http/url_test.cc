/*
 * Runs next_hop() over a table of answers to requests at one URL, with no network involved. A row
 * holds the inputs and the kind and URL they must give, and one loop checks them all.
 */
#include "mcp/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace mcp {
namespace {

TEST(HttpRedirect, NextHopDecidesByStatusMethodAndLocation) {
  using http::Method;
  using Kind = http::NextHop::Kind;
  // The directory and the query make relative Locations tell apart: "next" replaces the last
  // segment and gives /a/next, while "?r=2" keeps /a/mcp and replaces only the query.
  const std::string from = "http://127.0.0.1:8080/a/mcp?q=1";
  struct Case {
    int status;
    Method method;
    std::optional<std::string_view> location;
    int followed;
    Kind kind;
    std::string url;
  };
  // Rows sit on the rule's edges: 299 and 400 just outside the redirects, 304 an exception among
  // them, 9 redirects followed against 10, where MAX_REDIRECTS stops the next. The length given
  // with "/a\0b" keeps the null byte in the view; without it the view would end at "/a", a path
  // that is followed.
  const Case cases[] = {
      {200, Method::post, "/x", 0, Kind::answer, ""},
      {404, Method::post, std::nullopt, 0, Kind::answer, ""},
      {304, Method::get, "/x", 0, Kind::answer, ""},
      {299, Method::post, "/x", 0, Kind::answer, ""},
      {400, Method::post, "/x", 0, Kind::answer, ""},
      {300, Method::post, "/x", 0, Kind::follow, "http://127.0.0.1:8080/x"},
      {301, Method::post, "next", 0, Kind::follow, "http://127.0.0.1:8080/a/next"},
      {302, Method::get, "//other:1/p#frag", 9, Kind::follow, "http://other:1/p"},
      {303, Method::post, "https://u:p@example.com/", 0, Kind::follow, "https://example.com/"},
      {399, Method::get, "?r=2", 0, Kind::follow, "http://127.0.0.1:8080/a/mcp?r=2"},
      {307, Method::get, "/c", 1, Kind::follow, "http://127.0.0.1:8080/c"},
      {308, Method::get, "/c", 1, Kind::follow, "http://127.0.0.1:8080/c"},
      {307, Method::post, "/c", 0, Kind::not_followed, ""},
      {308, Method::post, "/c", 0, Kind::not_followed, ""},
      {302, Method::get, "/x", 10, Kind::not_followed, ""},
      {302, Method::post, std::nullopt, 0, Kind::not_followed, ""},
      {302, Method::post, "", 0, Kind::not_followed, ""},
      {302, Method::post, "ftp://127.0.0.1/x", 0, Kind::not_followed, ""},
      {302, Method::post, std::string_view("/a\0b", 4), 0, Kind::not_followed, ""},
      {302, Method::remove, "/x", 0, Kind::not_followed, ""},
      {303, Method::remove, "/x", 0, Kind::not_followed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.location.value_or("(none)")) +
                 " after " + std::to_string(c.followed));
    const http::NextHop next = http::next_hop(c.status, c.method, from, c.location, c.followed);
    EXPECT_EQ(next.kind, c.kind);
    EXPECT_EQ(next.url, c.url);
  }
}

}  // namespace
}  // namespace mcp
