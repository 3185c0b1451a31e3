#pragma once
// The data of an event stream's events as the bytes come in, the way the format
// reads it: lines end at CR, LF or CRLF; "data" fields (one blank after the colon
// removed) are joined with line feeds; an event ends at a blank line. Feed chunks
// of any size: each event comes out as soon as its blank line is in, so nothing
// waits for the stream's end. What is held at once stays within the limit: a line
// over it is dropped, and an event whose data goes over it is dropped whole.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

class EventStream {
 public:
  explicit EventStream(std::size_t limit) : limit(limit) {}

  // The payloads of the events that this chunk completes, in stream order: the
  // data with invalid UTF-8 turned into "?" and white space trimmed at both ends;
  // an event without data, or with only white space, yields none.
  [[nodiscard]] std::vector<std::string> feed(std::string_view bytes);
  // Once the body has ended whole: the payload of a last event that no blank
  // line ended, if any.
  [[nodiscard]] std::optional<std::string> finish();
  // Whether a line or an event was dropped for its length.
  bool dropped() const { return dropped_any; }

 private:
  void take_line(std::string_view line, std::vector<std::string>& payloads);
  void take_data(std::string_view value);
  void take_data_too_large();
  void end_event(std::vector<std::string>& payloads);

  std::size_t limit;
  std::string pending;         // the bytes of the line not yet ended
  bool skipping = false;       // the line not yet ended is over the limit: its bytes go
  bool skipping_data = false;  // and it is a data line, which spoils its event
  bool after_cr = false;       // the last line ended at a CR: a LF next belongs to it
  bool first_line = true;      // a byte order mark may open it
  std::string data;            // the event's data lines so far, joined
  bool has_data = false;       // the event has had a data line
  bool event_too_large = false;
  bool dropped_any = false;
};

}  // namespace mcp
