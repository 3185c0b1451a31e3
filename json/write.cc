// The compact writer: a value to its text, walking the value on a stack of its own so
// that any depth is safe.

#include <cmath>
#include <cstring>
#include <vector>

#include "json/bytes.h"
#include "json/json.h"
#include "json/number.h"
#include "json/sink.h"
#include "text/text.h"

namespace json {
namespace detail {

using text::invalid_length;
using text::utf8_length;

namespace {
constexpr char HEX[] = "0123456789abcdef";
}  // namespace

void put_escape(unsigned char c, Sink& sink) {
  switch (c) {
    case '"':
      sink.put("\\\"");
      break;
    case '\\':
      sink.put("\\\\");
      break;
    case '\b':
      sink.put("\\b");
      break;
    case '\t':
      sink.put("\\t");
      break;
    case '\n':
      sink.put("\\n");
      break;
    case '\f':
      sink.put("\\f");
      break;
    case '\r':
      sink.put("\\r");
      break;
    default: {
      const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
      sink.put(escape, sizeof escape);
    }
  }
}

void put_surrogate_escape(std::uint32_t code, Sink& sink) {
  const char escape[] = {
      '\\', 'u', HEX[code >> 12], HEX[code >> 8 & 0xF], HEX[code >> 4 & 0xF], HEX[code & 0xF]};
  sink.put(escape, sizeof escape);
}

void write_string(std::string_view text, Sink& sink) {
  const char* p = text.data();
  const char* end = p + text.size();
  sink.put('"');
  while (true) {
    const char* run = p;
    p += plain_run(p, end);
    // Valid UTF-8 goes out as it stands: extend the run over it.
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) {
      const std::size_t length = utf8_length(p, end);
      if (length == 0) break;
      p += length;
      p += plain_run(p, end);
    }
    sink.put(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      if (const std::uint32_t surrogate = surrogate_at(p, end)) {
        // WTF-8 never puts a high surrogate just before a low one, nor does reading:
        // those six bytes are bad, each its own U+FFFD.
        if (surrogate < 0xDC00 && surrogate_at(p + 3, end) >= 0xDC00) {
          for (int i = 0; i < 6; ++i) sink.put("\xEF\xBF\xBD");
          p += 6;
          continue;
        }
        put_surrogate_escape(surrogate, sink);
        p += 3;
        continue;
      }
      sink.put("\xEF\xBF\xBD");  // U+FFFD for a bad sequence
      p += invalid_length(p, end);
      continue;
    }
    ++p;
    put_escape(c, sink);
  }
  sink.put('"');
}

void write_double(double d, Sink& sink) {
  if (!std::isfinite(d)) {
    sink.put("null");
    return;
  }
  char* const at = sink.room(DOUBLE_TEXT_MAX);
  sink.commit(lay_out_double(std::signbit(d), shortest_digits(d), at));
}

namespace {

// One open array or object on the writer's own stack; no recursion, so any depth is safe.
struct Frame {
  const Value* elements = nullptr;  // of an array, or nullptr for an object
  const Object::Member* members = nullptr;
  bool object = false;
  std::size_t size = 0;
  std::size_t next = 0;
};

}  // namespace

class Writer {
 public:
  static void write(const Value& value, Sink& sink) {
    std::vector<Frame> stack;
    const Value* next = &value;
    while (true) {
      if (next) {
        if (const Array* a = next->as_array()) {
          sink.put('[');
          stack.push_back(Frame{a->begin(), nullptr, false, a->size(), 0});
        } else if (const Object* o = next->as_object()) {
          sink.put('{');
          stack.push_back(Frame{nullptr, o->items(), true, o->size(), 0});
        } else {
          scalar(*next, sink);
        }
        next = nullptr;
      }
      if (stack.empty()) return;
      Frame& top = stack.back();
      if (top.next == top.size) {
        sink.put(top.object ? '}' : ']');
        stack.pop_back();
        continue;
      }
      if (top.next > 0) sink.put(',');
      if (top.object) {
        const Object::Member& member = top.members[top.next++];
        string(member.name, sink);
        sink.put(':');
        next = &member.content;
      } else {
        next = &top.elements[top.next++];
      }
    }
  }

 private:
  static void string(const Value& value, Sink& sink) {
    if (value.rep.kind == Value::Kind::short_string && (value.rep.short_size & Value::PLAIN)) {
      // Nothing to escape: all fourteen bytes go as they are, and the end is cut after.
      const std::size_t n = value.rep.short_size & ~std::size_t{Value::PLAIN};
      char* at = sink.room(Value::SHORT_MAX + 2);
      at[0] = '"';
      std::memcpy(at + 1, value.rep.bytes, Value::SHORT_MAX);
      at[n + 1] = '"';
      sink.commit(n + 2);
      return;
    }
    write_string(value.string_view(), sink);
  }

  static void scalar(const Value& value, Sink& sink) {
    switch (value.rep.kind) {
      case Value::Kind::null:
        sink.put("null");
        return;
      case Value::Kind::boolean:
        if (*value.payload<bool>())
          sink.put("true");
        else
          sink.put("false");
        return;
      case Value::Kind::u64:
        write_integer(*value.payload<std::uint64_t>(), sink);
        return;
      case Value::Kind::i64:
        write_integer(*value.payload<std::int64_t>(), sink);
        return;
      case Value::Kind::number:
        write_double(*value.payload<double>(), sink);
        return;
      case Value::Kind::big_integer: {
        const std::string_view digits = value.string_view();
        sink.put(digits.data(), digits.size());
        return;
      }
      case Value::Kind::short_string:
      case Value::Kind::long_string:
        string(value, sink);
        return;
      case Value::Kind::array:
      case Value::Kind::object:
        return;  // not scalars
    }
  }
};

}  // namespace detail

std::string write(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

void write(const Value& value, std::string& out) {
  detail::Sink sink(out);
  detail::Writer::write(value, sink);
}

}  // namespace json
