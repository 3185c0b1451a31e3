// rewrite(): reading and writing in one pass, building no value, and finding the value
// at a path of keys on the way.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/block.h"
#include "json/bytes.h"
#include "json/json.h"
#include "json/number.h"
#include "json/sink.h"
#include "text/text.h"

namespace json {

namespace {

using namespace detail;
using text::utf8_length;

// Reads a text and writes what write(*read(text)) gives in the same pass, building no
// value: strings, numbers and literals go straight from the text to their written form.
// Keys are compared in their written form, which is one-to-one with the key.
class Rewriter {
 public:
  // response_id: the written id of a request whose responses to look for, or nullopt.
  Rewriter(std::string_view text, std::span<const std::string_view> path,
           std::optional<std::string> response_id, std::string& out, Rewritten::Parts& parts)
      : parts(parts),
        p(text.data()),
        end(text.data() + text.size()),
        sink(out),
        response_id(std::move(response_id)) {
    for (std::string_view key : path) {
      std::string written;
      {
        Sink key_sink(written);
        write_string(key, key_sink);
      }
      path_keys.push_back(std::move(written));
    }
  }

  enum class Outcome { written, unreadable, repeated_key };
  Outcome run() {
    skip_blanks();
    if (!value(0, true, Role::message))
      return repeated ? Outcome::repeated_key : Outcome::unreadable;
    skip_blanks();
    return p == end ? Outcome::written : Outcome::unreadable;
  }
  // Where the value at the path lies in the written text, when there is one.
  std::optional<std::pair<std::size_t, std::size_t>> found;
  // The text, or an element of the array it is, is a response to response_id.
  bool responds = false;
  // The text is a message, or an array of them and nothing else.
  bool message() const { return messages > 0 && others == 0; }
  // Where each message lies in the written text, in order.
  Rewritten::Parts& parts;

 private:
  // What a value stands for: a place where a message may stand, a message's "error", or
  // anything else.
  enum class Role { none, message, error };

  // What the members of a message say about it, by their written keys; no key repeats.
  struct Response {
    bool id = false, same_id = false, result = false, error = false, request = false,
         version = false;
    bool error_shaped = false;  // "error" is an object with an integer code and a string message
    std::size_t id_begin = 0, id_end = 0;  // where the id lies in the written text
    // Whose value a key's value decides.
    enum class Valued { none, id, version, error };
    // Notes a key. By length first: most keys are none of these, and every message's
    // keys pass here.
    Valued note(std::string_view key) {
      switch (key.size()) {
        case 4:
          if (key == R"("id")") {
            id = true;
            return Valued::id;
          }
          break;
        case 7:
          if (key == R"("error")") {
            error = true;
            return Valued::error;
          }
          break;
        case 8:
          if (key == R"("result")") result = true;
          if (key == R"("method")") request = true;
          break;
        case 9:
          if (key == R"("jsonrpc")") return Valued::version;
          break;
      }
      return Valued::none;
    }
    // A response: an id and exactly one of "result" and a well-formed "error".
    bool response() const { return !request && id && result != error && (!error || error_shaped); }
    // A response to the id, not a request of the endpoint's own that shares it.
    bool complete() const { return same_id && response(); }
    // A JSON-RPC 2.0 message at all: a request or a notification (neither with a "result"
    // nor an "error"), or a response.
    bool message() const { return version && (request ? !result && !error : response()); }
  };

  // Written text of a number that is an integer: a double is written with "." or "e".
  static bool written_integer(std::string_view written) {
    return !written.empty() && (written[0] == '-' || (written[0] >= '0' && written[0] <= '9')) &&
           written.find_first_of(".eE") == std::string_view::npos;
  }

  struct Key {
    std::size_t offset;  // of its written form, quotation marks included, in out
    std::uint32_t length;
    std::uint32_t hash;
  };

  void skip_blanks() { p = detail::skip_blanks(p, end); }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0)
      return false;
    p += word.size();
    sink.put(word.data(), word.size());
    return true;
  }

  // depth counts the arrays and objects around the value; on_path, that the keys
  // around it are the first depth keys of the path; role, what an object here is.
  bool value(int depth, bool on_path, Role role) {
    if (p == end) return false;
    const bool target = on_path && static_cast<std::size_t>(depth) == path_keys.size();
    const std::size_t start = sink.size();
    // Where a message may stand, anything but an object (or the batch around them) is none.
    if (role == Role::message && *p != '{' && !(depth == 0 && *p == '[')) ++others;
    bool ok;
    switch (*p) {
      case '{':
        ok = object(depth + 1, on_path && !target, role);
        break;
      case '[':
        ok = array(depth + 1, role == Role::message && depth == 0);
        break;
      case '"':
        ok = string();
        break;
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = number();
    }
    if (ok && target) found.emplace(start, sink.size());
    return ok;
  }

  // batch: the text is this array, and its objects are messages.
  bool array(int depth, bool batch) {
    if (depth > MAX_DEPTH) return false;
    ++p;  // '['
    sink.put('[');
    skip_blanks();
    if (p < end && *p == ']') {
      ++p;
      sink.put(']');
      return true;
    }
    while (true) {
      skip_blanks();
      // Once an element is no message, the array is none: only a response is still looked for.
      const bool message = batch && (others == 0 || response_id);
      if (!value(depth, false, message ? Role::message : Role::none)) return false;
      skip_blanks();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        sink.put(',');
        continue;
      }
      if (*p != ']') return false;
      ++p;
      sink.put(']');
      return true;
    }
  }

  bool object(int depth, bool on_path, Role role) {
    if (depth > MAX_DEPTH) return false;
    const bool message = role == Role::message;
    const std::size_t begin = sink.size();
    ++p;  // '{'
    sink.put('{');
    skip_blanks();
    if (p < end && *p == '}') {
      ++p;
      sink.put('}');
      if (message) ++others;
      return true;
    }
    const std::size_t base = keys.size();
    std::vector<std::uint32_t> index;  // over keys from base, made for larger objects
    Response response;
    bool code = false, error_message = false;  // of an "error": well-formed members
    while (true) {
      skip_blanks();
      if (p == end || *p != '"') return false;
      const std::size_t key_start = sink.size();
      if (!string()) return false;
      const std::string_view key = sink.view(key_start, sink.size());
      if (key.size() > UINT32_MAX) {  // beyond the table's lengths: let the value decide
        repeated = true;
        return false;
      }
      const Key entry{key_start, static_cast<std::uint32_t>(key.size()),
                      static_cast<std::uint32_t>(hash_key(key))};
      if (!add_key(entry, base, index)) {
        repeated = true;
        return false;
      }
      // key lies in the written text, which moves as it grows: done with it before.
      const std::size_t level = static_cast<std::size_t>(depth) - 1;
      const bool child_on_path = on_path && level < path_keys.size() && key == path_keys[level];
      const Response::Valued valued = message ? response.note(key) : Response::Valued::none;
      const bool code_key = role == Role::error && key == R"("code")";
      const bool message_key = role == Role::error && key == R"("message")";
      skip_blanks();
      if (p == end || *p != ':') return false;
      ++p;
      sink.put(':');
      skip_blanks();
      const std::size_t value_start = sink.size();
      if (valued == Response::Valued::error) shaped = false;
      if (!value(depth, child_on_path,
                 valued == Response::Valued::error ? Role::error : Role::none))
        return false;
      const std::string_view written = sink.view(value_start, sink.size());
      if (valued == Response::Valued::id) {
        response.id_begin = value_start;
        response.id_end = sink.size();
        if (response_id) response.same_id = written == *response_id;
      } else if (valued == Response::Valued::version) {
        response.version = written == R"("2.0")";
      } else if (valued == Response::Valued::error) {
        response.error_shaped = shaped;
      } else if (code_key) {
        code = written_integer(written);
      } else if (message_key) {
        error_message = written.starts_with('"');
      }
      skip_blanks();
      if (p == end) return false;
      if (*p == ',') {
        ++p;
        sink.put(',');
        continue;
      }
      if (*p != '}') return false;
      ++p;
      sink.put('}');
      keys.resize(base);
      if (role == Role::error) shaped = code && error_message;
      if (message) {
        if (response.complete()) responds = true;
        if (response.message()) {
          ++messages;
          Rewritten::Part part{begin, sink.size()};
          if (!response.request) {
            part.response = true;
            part.id_begin = response.id_begin;
            part.id_end = response.id_end;
          }
          parts.push_back(part);
        } else {
          ++others;
        }
      }
      return true;
    }
  }

  std::string_view key_text(const Key& key) {
    return sink.view(key.offset, key.offset + key.length);
  }

  // Adds a key to the object's keys from base; false when it is there already.
  bool add_key(const Key& key, std::size_t base, std::vector<std::uint32_t>& index) {
    const std::string_view text = key_text(key);
    const std::size_t count = keys.size() - base;
    if (index.empty()) {
      for (std::size_t i = base; i < keys.size(); ++i)
        if (keys[i].length == key.length && keys[i].hash == key.hash && key_text(keys[i]) == text)
          return false;
      keys.push_back(key);
      if (count + 1 >= INDEX_FROM) rebuild(base, index);
      return true;
    }
    const std::size_t mask = index.size() - 1;
    std::size_t s = key.hash & mask;
    for (; index[s] != 0; s = (s + 1) & mask) {
      const Key& other = keys[base + index[s] - 1];
      if (other.hash == key.hash && other.length == key.length && key_text(other) == text)
        return false;
    }
    keys.push_back(key);
    index[s] = static_cast<std::uint32_t>(count + 1);
    if ((count + 1) * 2 > index.size()) rebuild(base, index);
    return true;
  }

  void rebuild(std::size_t base, std::vector<std::uint32_t>& index) {
    const std::size_t count = keys.size() - base;
    std::size_t size = 64;
    while (size < count * 2) size *= 2;  // a quarter to a half full
    index.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t s = keys[base + i].hash & mask;
      while (index[s] != 0) s = (s + 1) & mask;
      index[s] = static_cast<std::uint32_t>(i + 1);
    }
  }

  // At the opening quotation mark: reads the string and writes its written form.
  bool string() {
    ++p;  // '"'
    sink.put('"');
    while (true) {
      const char* run = p;
      p += plain_run(p, end);
      while (p < end && static_cast<unsigned char>(*p) >= 0x80) {
        const std::size_t length = utf8_length(p, end);
        if (length == 0) return false;
        p += length;
        p += plain_run(p, end);
      }
      sink.put(run, static_cast<std::size_t>(p - run));
      if (p == end) return false;
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        sink.put('"');
        return true;
      }
      if (c != '\\') return false;  // a control character
      const std::uint32_t code = escape_code(p, end);
      if (code == BAD_ESCAPE) return false;
      if (code < 0x80) {
        if (is_special(static_cast<unsigned char>(code)))
          put_escape(static_cast<unsigned char>(code), sink);
        else
          sink.put(static_cast<char>(code));
      } else if (code >= 0xD800 && code <= 0xDFFF) {
        put_surrogate_escape(code, sink);
      } else {
        char bytes[4];
        sink.put(bytes, encode_utf8(code, bytes));
      }
    }
  }

  bool number() {
    const std::optional<NumberText> text = scan_number(p, end);
    if (!text) return false;
    p = text->end;
    const Number number = convert_number(*text);
    switch (number.kind) {
      case Number::Kind::u64:
        write_integer(number.u64, sink);
        return true;
      case Number::Kind::i64:
        write_integer(number.i64, sink);
        return true;
      case Number::Kind::number:
        write_double(number.number, sink);
        return true;
      case Number::Kind::big_integer:
        sink.put(text->begin, static_cast<std::size_t>(text->end - text->begin));
        return true;
      case Number::Kind::out_of_range:
        break;
    }
    return false;
  }

  const char* p;
  const char* end;
  Sink sink;
  std::vector<std::string> path_keys;  // written forms
  std::vector<Key> keys;               // of the open objects, outermost first
  const std::optional<std::string> response_id;
  bool repeated = false;  // the value must be built: a key repeats (or is beyond the table)
  bool shaped = false;    // the "error" last written is well-formed
  std::size_t messages = 0, others = 0;  // values where a message may stand, by which they are
};

}  // namespace

namespace {

std::optional<Rewritten> rewrite_text(std::string_view text, std::span<const std::string_view> path,
                                      const std::optional<std::string>& response_id,
                                      bool rebuilt = false) {
  Rewritten rewritten;
  // Written text is hardly ever longer than what was read; room for that, made once.
  rewritten.text.reserve(text.size() + 64);
  Rewriter::Outcome outcome;
  std::optional<std::pair<std::size_t, std::size_t>> found;
  {
    Rewriter rewriter(text, path, response_id, rewritten.text, rewritten.parts);
    outcome = rewriter.run();
    found = rewriter.found;
    rewritten.responds = rewriter.responds;
    rewritten.message = rewriter.message();
    if (!rewritten.message) rewritten.parts = {};
  }
  if (outcome == Rewriter::Outcome::written) {
    if (found) {
      const auto [from, to] = *found;
      rewritten.found = read(std::string_view(rewritten.text).substr(from, to - from));
    }
    return rewritten;
  }
  if (outcome == Rewriter::Outcome::unreadable || rebuilt) return std::nullopt;
  // A repeated key moves members: only the value itself can say where they go. Its
  // written form repeats none, so the same pass then answers every question of it.
  const std::optional<Value> value = read(text);
  if (!value) return std::nullopt;
  return rewrite_text(write(*value), path, response_id, true);
}

}  // namespace

std::optional<Rewritten> rewrite(std::string_view text, std::span<const std::string_view> path,
                                 const Value* response_to) {
  return rewrite_text(text, path,
                      response_to ? std::optional<std::string>(write(*response_to)) : std::nullopt);
}

std::optional<Rewritten> rewrite(std::string_view text, std::span<const std::string_view> path,
                                 std::string_view response_id) {
  return rewrite_text(text, path, std::string(response_id));
}

namespace {

// The end of the written value that starts at i. Written text has no blanks, and only
// its strings can hold the structural characters, escaped or not.
std::size_t skip_written(std::string_view text, std::size_t i) {
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (depth == 0) return std::min(i + 1, text.size());
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;  // the end of the container around the value
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ':')) {
      return i;
    }
  }
  return text.size();
}

}  // namespace

std::vector<WrittenPart> written_parts(std::string_view written) {
  std::vector<WrittenPart> parts;
  if (written.size() < 2 || (written.front() != '[' && written.front() != '{')) return parts;
  const bool object = written.front() == '{';
  std::size_t i = 1;
  while (i < written.size() && written[i] != ']' && written[i] != '}') {
    WrittenPart part;
    if (object) {
      const std::size_t key_end = skip_written(written, i);
      part.key = written.substr(i, key_end - i);
      i = key_end + 1;  // past the ':'
    }
    const std::size_t value_end = skip_written(written, i);
    part.value = written.substr(i, value_end - i);
    parts.push_back(part);
    i = value_end;
    if (i < written.size() && written[i] == ',') ++i;
  }
  return parts;
}

}  // namespace json
