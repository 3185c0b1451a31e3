#pragma once
// How a failed exchange is told: the text of the error reply the agent gets, which
// says what to do, with the rule for which failure gets which, and the line on
// standard error for the agent's log, in technical words and never with the key.
// Pure functions of their arguments.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/scan.h"
#include "mcp/answer.h"
#include "mcp/bridge.h"
#include "mcp/http/exchange.h"

namespace mcp {

inline constexpr std::string_view TRANSPORT_FAILURE =
    "Corvane isn't running on this computer: start Corvane and try again.";
inline constexpr std::string_view UNUSABLE_KEY =
    "CORVANE_MCP_KEY holds a character that can't be sent (a line break, say): copy the key "
    "again from Corvane \u2192 Settings \u2192 AI agents.";
inline constexpr std::string_view UNKNOWN_HOST =
    "CORVANE_MCP_URL names a host that can't be found: check the address in CORVANE_MCP_URL.";
inline constexpr std::string_view TLS_FAILURE =
    "The secure connection to Corvane failed, its certificate wasn't accepted: check that "
    "CORVANE_MCP_URL is Corvane's address.";
inline constexpr std::string_view MALFORMED_HEAD =
    "Corvane's answer was malformed (its head was too large): restart Corvane and try again.";
// The address answered, but not in HTTP: another service listens there.
inline constexpr std::string_view NOT_THE_ENDPOINT =
    "The address in CORVANE_MCP_URL answered with something that isn't Corvane's MCP endpoint "
    "(another service, perhaps): check the address and its port in CORVANE_MCP_URL.";
// The request's headers (a long name or URI goes in one) are more than can be sent.
inline constexpr std::string_view REQUEST_TOO_LARGE =
    "This request can't be sent: its headers would be over 1 MiB (a name or URI this long goes "
    "in one), so it didn't go to Corvane: use a shorter one.";
// The protocol version, the stored one or the message's own, can't go in a header.
inline constexpr std::string_view UNSENDABLE_VERSION =
    "The protocol version for this request holds a character that can't be sent: restart the "
    "connection to Corvane and try again.";
// "CORVANE_MCP_URL isn't a usable address: {problem}. ..." (problem from http::url_problem).
std::string bad_url_message(std::string_view problem);
// Names the variable that set the proxy.
std::string proxy_message(std::string_view variable);
// The error reply's text for a call that brought no answer head, from its result alone.
std::string transport_message(const http::Result& result);
inline constexpr std::string_view REJECTED_KEY =
    "Corvane doesn't know this key any more: connect Claude again in Corvane \u2192 "
    "Settings \u2192 AI agents.";
// "Corvane answered {}." with the status in decimal.
std::string other_status_message(int status);
// The parse error's text for a line that isn't JSON, saying where it stops being JSON.
std::string not_json_message(const json::Scan& scanned, std::size_t size);
// The parse error's text for a line that isn't UTF-8, first at the byte at (from 0).
std::string not_utf8_message(std::size_t at);

// The error reply's text for a request whose 202 or 200 answer brought no response.
inline constexpr std::string_view ACCEPTED_WITHOUT_REPLY =
    "Corvane accepted the request without replying: check whether it was done before trying "
    "again.";
std::string_view no_response_message(Unread why);
// A subscriptions/listen request beyond the streams the bridge may hold open at once.
inline constexpr std::string_view NO_ROOM_TO_LISTEN =
    "Too many streams to Corvane are open at once to listen on another: end one (cancel "
    "its subscriptions/listen) and try again.";
// A subscriptions/listen request when the descriptor limit leaves room for no stream.
inline constexpr std::string_view NO_STREAM_WITHIN_LIMIT =
    "The bridge's open-file limit leaves no room for a stream that listens: raise it "
    "(ulimit -n) where the agent starts corvane-mcp and try again.";

// The line on standard error for a failed exchange of this message: its method and
// id, then why, in technical words; control and bidirectional formatting characters
// escaped (text::terminal_safe), so it is one line as it reads.
std::string log_line(const json::Value& message, std::string_view why);
// The log's sink over a file descriptor (standard error): every line, whoever made it,
// goes out as text::terminal_safe shows it, its final line feed kept.
Output::Sink log_to_fd(int fd);
// What a refused answer's body says of the failure, for its log line, when the body is a
// JSON-RPC error of any id: its message and data as JSON text, `"Parse error", data
// "..."`, escaped as text::terminal_safe does and at most 200 bytes so; nullopt for any
// other body.
std::optional<std::string> endpoint_words(std::string_view body);
// A call's cause in technical words, from its result alone: "no connection: Failed to
// connect to ...".
std::string cause_text(const http::Result& result);
// What kept a 200 answer from bringing the response, in technical words; cause is the
// call's, for the failures that the call itself had.
std::string unread_text(Unread why, const std::string& cause);

}  // namespace mcp
