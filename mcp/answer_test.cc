/*
 * Checks how an answer's head, body chunks and outcome turn into text, relayed events, a stored
 * session id and a reason for an unread body. Cases run through read_answer, whose Read gathers
 * those results; the header and status rules are also called directly. Expected values sit in
 * tables, and SCOPED_TRACE tells which row failed.
 */
#include "mcp/answer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mcp/testing/answer_reading.h"

namespace mcp {
namespace {

using test::head_of;
using test::Read;
using test::read_answer;

// The stream rule is a prefix match, so "text/event-streamx" passes, but it also needs usable
// header text, so a trailing 0x80 byte fails it. The text rule has no such check.
TEST(Answer, ContentTypeRules) {
  struct Case {
    std::optional<std::string_view> type;
    bool stream, text;
  };
  const Case cases[] = {
      {"text/event-stream", true, true},
      {"text/event-stream; charset=utf-8", true, true},
      {"text/event-streamx", true, true},
      {"Text/Event-Stream", true, true},
      {" text/event-stream", false, false},
      {"text/event-strea", false, true},
      {"text/event-stream\x80", false, true},
      {"text/plain", false, true},
      {"application/json", false, false},
      {"application/json; x=text/", false, false},
      {"TEXT/EVENT-STREAM;Charset=UTF-8", true, true},
      {"Text/Plain", false, true},
      {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    EXPECT_EQ(is_event_stream(c.type), c.stream);
    EXPECT_EQ(is_text_media(c.type), c.text);
  }
  // Tab and 0x20 to 0x7E pass. An empty value passes too, having no byte to fail, so an empty
  // session id gets stored.
  EXPECT_TRUE(usable_header_text("abc\t~ "));
  EXPECT_TRUE(usable_header_text(""));
  EXPECT_FALSE(usable_header_text("a\x80"));
  EXPECT_FALSE(usable_header_text("a\x7F"));
  EXPECT_FALSE(usable_header_text("a\r"));
}

TEST(Answer, BodyLimitCountsEveryByteOfAPlainBody) {
  // Two bytes plus 10,485,758 fill the limit exactly: the second chunk equals the room left, and
  // only a larger one sets over_limit.
  const std::string exact(BODY_LIMIT, ' ');
  const http::Head json = head_of(200, {{"Content-Type", "application/json"}});
  // Split so that a chunk crosses the limit, as the network would deliver it.
  EXPECT_EQ(read_answer(json, {"{}", exact.substr(2)}).text.size(), BODY_LIMIT);
  // First one byte too many, arriving when no room is left, then two too many inside a single
  // chunk.
  for (const std::vector<std::string>& chunks :
       {std::vector<std::string>{"{}", exact.substr(2), " "}, {"{}" + exact}}) {
    Read read = read_answer(json, chunks);
    EXPECT_EQ(read.text, "");
    EXPECT_EQ(read.unread, Unread::too_large);
  }
}

TEST(Answer, WhyABodyWasNotReadWhole) {
  const http::Head json = head_of(200, {{"Content-Type", "application/json"}});
  const http::Head stream = head_of(200, {{"Content-Type", "text/event-stream"}});
  const http::Head text = head_of(200, {{"Content-Type", "text/plain"}});
  using http::Outcome;
  struct Case {
    const char* name;
    http::Head head;
    std::string body;
    Outcome outcome;
    Unread unread;
  };
  // The "data: 1" event has no blank line, so finish relays it only when the outcome is complete.
  // Otherwise the cut-off or time-out reason stays, since empty replaces only none. Text media
  // doesn't report not_utf8, as its bad bytes are replaced.
  const Case cases[] = {
      {"json, whole", json, "{}", Outcome::complete, Unread::none},
      {"json, empty", json, "", Outcome::complete, Unread::empty},
      {"json, cut off", json, "{", Outcome::body_failed, Unread::cut_off},
      {"json, out of time", json, "{", Outcome::timed_out, Unread::timed_out},
      {"json, not UTF-8", json, "\"\xFF\"", Outcome::complete, Unread::not_utf8},
      {"text, not UTF-8", text, "\"\xFF\"", Outcome::complete, Unread::none},
      {"stream, whole", stream, "data: 1\n", Outcome::complete, Unread::none},
      {"stream, no data line", stream, ": x\n\n", Outcome::complete, Unread::empty},
      {"stream, cut off", stream, "data: 1\n", Outcome::body_failed, Unread::cut_off},
      {"stream, out of time", stream, "data: 1\n", Outcome::timed_out, Unread::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_answer(c.head, {c.body}, c.outcome).unread, c.unread);
  }
}

TEST(Answer, BodyDecodingByMediaType) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::string body, text;
  };
  // Invalid bytes empty the result unless the type is text, where the lone byte 0xE9 becomes one
  // question mark. A body without a type is held to UTF-8.
  const Case cases[] = {
      {"json, valid", "application/json", "{\"a\":\"\u2192\"}\n", "{\"a\":\"\u2192\"}\n"},
      {"json, invalid", "application/json", "{\"a\":\"\xFF\"}", ""},
      {"none, invalid", std::nullopt, "{\"a\":\"\xFF\"}", ""},
      {"none, valid", std::nullopt, "{}", "{}"},
      {"text, invalid", "text/plain;charset=latin1", "{\"a\":\"\xE9\"}", "{\"a\":\"?\"}"},
      {"capital text", "Text/plain", "\xFF", "?"},
      {"empty", "application/json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<http::Header> headers;
    if (c.type) headers.push_back({"Content-Type", *c.type});
    EXPECT_EQ(read_answer(head_of(200, headers), {c.body}).text, c.text);
  }
}

TEST(Answer, BodyFailureEmptiesTheTextButKeepsRelayedLines) {
  const http::Head json = head_of(200, {{"Content-Type", "application/json"}});
  // Even a body that looks whole is dropped: finish goes by the outcome, not by the text.
  EXPECT_EQ(read_answer(json, {"{}"}, http::Outcome::body_failed).text, "");
  const http::Head stream = head_of(200, {{"Content-Type", "text/event-stream"}});
  // The first event went out from body() when its blank line came; the second is still open, and
  // finish doesn't flush it after a failure.
  Read read = read_answer(stream, {"data: 1\n\ndata: 2"}, http::Outcome::body_failed);
  EXPECT_EQ(read.relayed, std::vector<std::string>{"1"});
}

TEST(Answer, OnlyA200StreamIsRelayedAndOnly200AndRefusalsKeepTheirBody) {
  struct Case {
    int status;
    bool kept;
  };
  // A 2xx other than 200, and 401, lose their body; 304 and 199 lie outside 2xx and so count as
  // refusals.
  const Case cases[] = {{201, false}, {202, false}, {204, false}, {299, false}, {401, false},
                        {304, true},  {400, true},  {404, true},  {500, true},  {199, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(is_refusal(c.status), c.kept);
    Read read =
        read_answer(head_of(c.status, {{"Content-Type", "text/event-stream"}}), {"data: {}\n"});
    // Nothing is relayed despite the content type, as streaming needs status 200.
    EXPECT_EQ(read.relayed, std::vector<std::string>{});
    EXPECT_EQ(read.text, c.kept ? "data: {}\n" : "");
  }
  // A refusal's body keeps the limit and the text rules of a 200 body.
  const http::Head json = head_of(400, {{"Content-Type", "application/json"}});
  EXPECT_EQ(read_answer(json, {std::string(BODY_LIMIT, ' '), " "}).text, "");
  EXPECT_EQ(read_answer(json, {"{\"a\":\"\xFF\"}"}).text, "");
  EXPECT_EQ(read_answer(head_of(500, {{"Content-Type", "text/plain"}}), {"\xFF"}).text, "?");
}

TEST(Answer, SessionHeaderRule) {
  struct Case {
    const char* name;
    int status;
    std::vector<http::Header> headers;
    std::optional<std::string> session;  // stored afterwards; "old" was stored before
    bool from_origin = true;
  };
  // The id is stored whatever the status, but only from the origin posted to. The first of two
  // values wins, an empty one replaces "old", and an unusable byte leaves "old" in place.
  const Case cases[] = {
      {"from another origin", 200, {{"Mcp-Session-Id", "theirs"}}, "old", false},
      {"stored", 200, {{"Mcp-Session-Id", "s-1"}}, "s-1"},
      {"any case, any status", 500, {{"mcp-session-id", "s\t2"}}, "s\t2"},
      {"401 too", 401, {{"MCP-SESSION-ID", "s3"}}, "s3"},
      {"first value", 200, {{"mcp-session-id", "a"}, {"mcp-session-id", "b"}}, "a"},
      {"empty", 200, {{"mcp-session-id", ""}}, ""},
      {"high byte", 200, {{"mcp-session-id", "s\x80"}}, "old"},
      {"control byte", 200, {{"mcp-session-id", "s\x7F"}}, "old"},
      {"absent", 404, {}, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Head head = head_of(c.status, c.headers);
    head.from_origin = c.from_origin;
    EXPECT_EQ(read_answer(head, {}, http::Outcome::complete, "old").session, c.session);
  }
}

}  // namespace
}  // namespace mcp
