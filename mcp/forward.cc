#include "mcp/forward.h"

#include <cctype>
#include <cstdint>
#include <utility>

#include "json/json.h"
#include "json/scan.h"
#include "mcp/message.h"
#include "mcp/request_metadata.h"
#include "mcp/settings.h"
#include "text/text.h"

namespace mcp {

std::vector<http::Header> request_headers(std::string_view key,
                                          const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& protocol_version) {
  std::vector<http::Header> headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"Authorization", "Bearer " + std::string(key)},
  };
  if (session_id) headers.push_back({"Mcp-Session-Id", *session_id});
  if (protocol_version) headers.push_back({"MCP-Protocol-Version", *protocol_version});
  return headers;
}

namespace {

// Tells the input loop once that the message is settled, at the latest on return.
class Settlement {
 public:
  explicit Settlement(const std::function<void()>& settled) : settled(settled) {}
  ~Settlement() { now(); }
  Settlement(const Settlement&) = delete;
  Settlement& operator=(const Settlement&) = delete;
  void now() {
    if (std::exchange(done, true) || !settled) return;
    settled();
  }

 private:
  const std::function<void()>& settled;
  bool done = false;
};

// The answer reader that also says when the answer's head is in (and whether a
// stream follows), ends the call when the exchange is ended from elsewhere, and lets
// it end once the agent has all it waits for.
class Exchange final : public AnswerReader {
 public:
  Exchange(LockedString& session_id, bool stores_session,
           std::function<void(std::string_view)> relay, std::function<void(bool streaming)> headed,
           std::function<bool()> done, InFlight::Entry& entry, const Call& call)
      : AnswerReader(session_id, std::move(relay), stores_session),
        headed(std::move(headed)),
        done(std::move(done)),
        entry(entry),
        call(call) {}
  void head(const http::Head& head) override {
    AnswerReader::head(head);
    headed(relaying());
  }
  // Also a body refused at its head: the transfer ends without reading it.
  bool abandoned() const override { return entry.ended() || refused_at_head(); }
  bool satisfied() const override { return done(); }
  void wake_by(http::Alarm* alarm) override { entry.wake_by(alarm); }
  // What the input loop asks of a call that waits.
  int waiting() override { return call.waiting ? call.waiting() : -1; }
  void readable() override {
    if (call.readable) call.readable();
  }

 private:
  std::function<void(bool streaming)> headed;
  std::function<bool()> done;
  InFlight::Entry& entry;
  const Call& call;
};

// A line that isn't UTF-8 goes nowhere: it gets the parse error, under its id when it
// is a request whose id the scan finds, each bad byte aside, and one line on stderr.
void refuse_not_utf8(std::string_view message, Bridge& bridge) {
  // One "?" for each bad byte, so that what the scan finds lies where it does in the line.
  const std::string repaired = text::lossy_utf8(message);
  std::size_t at = 0;
  while (at < message.size() && message[at] == repaired[at]) ++at;
  std::optional<std::string> id;
  json::Object known;
  const json::Scan scanned = json::scan(repaired, OUTLINE_KEYS);
  if (scanned.valid) {
    Outline outline = outline_of(scanned);
    if (outline.request) {
      const std::string_view found = *scanned.members[0];
      const std::size_t offset = static_cast<std::size_t>(found.data() - repaired.data());
      // An id that held a bad byte isn't the agent's id any more.
      if (message.substr(offset, found.size()) == found) {
        id = outline.written_id;
        if (outline.id) known.set("id", *outline.id);
      }
    }
    if (outline.method) known.set("method", std::move(*outline.method));
  }
  bridge.log.line(log_line(json::Value(std::move(known)),
                           "not UTF-8 at byte " + std::to_string(at + 1) + ": not sent"));
  bridge.fail_written(id.value_or("null"), not_utf8_message(at), PARSE_ERROR);
}

// The written ids of the requests in a batch, each of which is due a reply.
std::vector<std::string> batch_requests(const json::Value& message) {
  std::vector<std::string> ids;
  if (const json::Array* batch = message.as_array()) {
    for (const json::Value& member : *batch) {
      if (is_request(member)) ids.push_back(json::write(*member.find("id")));
    }
  }
  return ids;
}

// The same for a batch past the reader's limits, as a scan of each element finds them.
std::vector<std::string> batch_requests_past_limits(std::string_view message) {
  std::vector<std::string> ids;
  const std::string compacted = json::compact(message);
  if (!compacted.starts_with('[')) return ids;
  for (const json::WrittenPart& element : json::written_parts(compacted)) {
    const json::Scan scanned = json::scan(element.value, OUTLINE_KEYS);
    if (!scanned.object) continue;
    Outline outline = outline_of(scanned);
    if (outline.request) ids.push_back(std::move(*outline.written_id));
  }
  return ids;
}

}  // namespace

void forward(std::string message, std::shared_ptr<Bridge> bridge, const Call& call) {
  Settlement settlement(call.settled);
  if (!text::valid_utf8(message)) return refuse_not_utf8(message, *bridge);
  const std::optional<json::Value> parsed = json::read(message);
  std::optional<json::Value> id;
  // The request's id as written, also when it is past the reader's limits.
  std::optional<std::string> written_id;
  bool request = false, opens = false;
  json::Value digest;
  // A batch's requests: each gets its error reply when the exchange fails.
  std::vector<std::string> batch;
  bool is_batch = false;  // the message is an array
  if (parsed) {
    id = request_id(*parsed);
    if (id) written_id = json::write(*id);
    request = is_request(*parsed);
    opens = opens_session(*parsed);
    batch = batch_requests(*parsed);
    is_batch = parsed->as_array() != nullptr;
  } else {
    // The reader also refuses JSON past its limits: only a line that isn't JSON by the
    // grammar gets the parse error; every other one goes out as it is, and is answered.
    const json::Scan scanned = json::scan(message, OUTLINE_KEYS);
    if (!scanned.valid) {
      const std::string reply = not_json_message(scanned, message.size());
      bridge->log.line("corvane-mcp: " + reply);
      return bridge->fail(std::nullopt, reply, PARSE_ERROR);
    }
    Outline outline = outline_of(scanned);
    json::Object known;
    if (outline.method) known.set("method", std::move(*outline.method));
    if (outline.id) known.set("id", *outline.id);
    digest = json::Value(std::move(known));
    id = std::move(outline.id);
    written_id = std::move(outline.written_id);
    is_batch = !scanned.object;
    if (is_batch) batch = batch_requests_past_limits(message);
    request = outline.request;
    opens = outline.opens_session;
  }
  // What the log tells of the message: the value read, or what the scan found of it.
  const json::Value& described = parsed ? *parsed : digest;

  // A message that declares its own version belongs to the revision without sessions:
  // it goes with that version and what it says of itself, never with stored values.
  const std::optional<std::string_view> declared =
      parsed ? declared_version(*parsed) : std::nullopt;
  // The agent's cancellation has ended its request as it was read (the input loop's
  // part); it still goes to the endpoint, like any notification.
  // In that revision closing a request's answer stream cancels the request.
  const bool cancellable = request && id && declared;
  // A listening request's stream has no final response: it settles when it begins.
  const bool listens = cancellable && method_of(*parsed) == "subscriptions/listen";
  InFlight::Entry entry(bridge->in_flight, cancellable ? json::write(*id) : std::string(),
                        call.line);
  // Each stored value is copied under its own lock, one after the other. A new
  // session starts clean: after the endpoint restarted, the stored id is dead.
  std::optional<std::string> session, version;
  if (declared) {
    version = std::string(*declared);
  } else if (!opens) {
    session = bridge->session_id.get();
    version = bridge->protocol_version.get();
  }
  std::vector<http::Header> headers = request_headers(bridge->key, session, version);
  std::optional<ToolPage> tools_page;
  if (declared) {
    for (http::Header& header : metadata_headers(*parsed)) headers.push_back(std::move(header));
    for (http::Header& header : bridge->tool_headers.call_headers(*parsed)) {
      headers.push_back(std::move(header));
    }
    tools_page = tool_page(*parsed);
  }

  const auto fail = [&](std::string_view reply, std::string_view why) {
    bridge->log.line(log_line(described, why));
    if (request && written_id) bridge->fail_written(*written_id, reply);
    for (const std::string& each : std::exchange(batch, {})) bridge->fail_written(each, reply);
    settlement.now();
  };
  // A key that would break the request head, or isn't the text copied, is never sent.
  if (!usable_key(bridge->key)) {
    return fail(UNUSABLE_KEY, text::valid_utf8(bridge->key)
                                  ? "CORVANE_MCP_KEY holds a control character: nothing sent"
                                  : "CORVANE_MCP_KEY isn't UTF-8: nothing sent");
  }

  // A listen stream runs on outside the bound on workers, so that requests still find
  // one; beyond what may, it is refused at once.
  if (listens && !call.may_listen) {
    return fail(NO_STREAM_WITHIN_LIMIT, "the descriptor limit allows no listen stream: not sent");
  }
  if (listens && call.linger && !call.linger()) {
    return fail(NO_ROOM_TO_LISTEN, "too many streams open at once: not sent");
  }
  // Cancelled before it went out, or the bridge is ending: nothing is sent or due.
  if (entry.ended()) return;

  // Whether a line on the output already answers the request, or every request of a
  // batch (each response written takes its id out of batch).
  bool replied = false;
  // A message of the revision without sessions changes nothing stored, and only the
  // origin posted to may set the version, as it alone hands out the session.
  Awaited awaited;
  if (request) awaited.id = written_id;
  // The responses this transfer may write: one to each request it carries, and no other.
  std::vector<std::string> single;
  if (request && written_id) single.push_back(*written_id);
  awaited.batch = is_batch;
  awaited.owed = awaited.batch ? &batch : &single;
  const bool due = request || !batch.empty();
  Exchange reader(
      bridge->session_id, !declared,
      [&](std::string_view text) {
        // Asked only now: the head of the hop that answered is in.
        awaited.stores_version = !declared && reader.from_origin();
        const Relayed relayed = bridge->answer(text, awaited, tools_page);
        if (relayed == Relayed::response || (due && !request && batch.empty())) replied = true;
        if (replied) settlement.now();
      },
      // What awaits no reply settles once its stream has begun; a plain body is read.
      [&](bool streaming) {
        if ((!request || listens) && streaming) settlement.now();
      },
      // The transfer may end once the reply to every request it carries is written (a
      // listen stream's too, when the endpoint answers it after all), and what carries
      // none once its stream has begun.
      [&] { return due ? replied : reader.relaying(); }, entry, call);
  const http::Result result =
      bridge->agent->post(bridge->url, headers, message, reader, call.read_at);
  // Cancelled by the agent, or ended with input once the reply was written: nothing
  // more is due.
  if (entry.ended()) return;
  const auto cause = [&] { return cause_text(result); };
  if (result.outcome == http::Outcome::no_answer) {
    return fail(transport_message(result), cause());
  }
  // No head: the endpoint took the request and then said nothing within the call limit.
  if (reader.status() == 0) {
    return fail(result.outcome == http::Outcome::timed_out ? no_response_message(Unread::timed_out)
                                                           : TRANSPORT_FAILURE,
                cause());
  }
  const std::string text = reader.finish(result.outcome);

  // Every request gets its one reply, or the agent would wait for ever.
  const std::string status = "HTTP " + std::to_string(reader.status());
  switch (reader.status()) {
    case 200:
      if (!reader.relaying()) {
        awaited.stores_version = !declared && reader.from_origin();
        const Relayed relayed = bridge->answer(text, awaited, tools_page);
        replied = relayed == Relayed::response || (due && !request && batch.empty());
      }
      if (replied) settlement.now();
      if (due && !replied) {
        fail(no_response_message(reader.unread()),
             status + ", " + unread_text(reader.unread(), cause()));
      }
      break;
    case 202:
      if (due) fail(ACCEPTED_WITHOUT_REPLY, status + " to a request, without a reply");
      break;
    case 401:
      fail(REJECTED_KEY, status + ": the key was refused");
      break;
    default:
      // The endpoint's own error tells the agent more than a status: an unsupported
      // version comes with the versions it supports, a header mismatch can be retried.
      // The log gets the endpoint's own words on the failure too, whoever it answers.
      const std::optional<std::string> words =
          is_refusal(reader.status()) ? endpoint_words(text) : std::nullopt;
      if (awaited.id && is_refusal(reader.status()) && bridge->answer_error(text, *awaited.id)) {
        bridge->log.line(log_line(
            described, status + ", the endpoint's error relayed" + (words ? ": " + *words : "")));
        break;
      }
      fail(other_status_message(reader.status()),
           words ? status + ", the endpoint said " + *words : status);
  }
}

}  // namespace mcp
