#pragma once
// An answer read by an AnswerReader as the HTTP client would deliver it, chunk by
// chunk, for the tests of the reader and of the worker around it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/answer.h"

namespace test {

// An answer read as the client would deliver it.
struct Read {
  std::string text;
  std::vector<std::string> relayed;
  std::optional<std::string> session;
  mcp::Unread unread = mcp::Unread::none;
};

inline Read read_answer(mcp::http::Head head, const std::vector<std::string>& chunks,
                        mcp::http::Outcome outcome = mcp::http::Outcome::complete,
                        std::optional<std::string> session_before = std::nullopt) {
  mcp::LockedString session_id;
  if (session_before) session_id.set(*session_before);
  Read read;
  mcp::AnswerReader reader(session_id, [&](std::string_view p) { read.relayed.emplace_back(p); });
  reader.head(head);
  bool going = true;
  for (const std::string& chunk : chunks) {
    going = reader.body(chunk);
    if (!going) break;
  }
  if (!going) outcome = mcp::http::Outcome::body_failed;
  read.text = reader.finish(outcome);
  read.session = session_id.get();
  read.unread = reader.unread();
  return read;
}

inline mcp::http::Head head_of(int status, std::vector<mcp::http::Header> headers) {
  mcp::http::Head head;
  head.status = status;
  head.headers = std::move(headers);
  return head;
}

}  // namespace test
