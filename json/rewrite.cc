// rewrite(): reading and writing in one pass, building no value, and finding the values
// at paths of keys on the way.

#include <algorithm>
#include <array>
#include <bit>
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
  Rewriter(std::string_view text, std::span<const Path> paths, Finder* finder, std::string& out)
      : p(text.data()),
        end(text.data() + text.size()),
        sink(out),
        paths(paths.first(std::min(paths.size(), MAX_PATHS))),
        finder(finder),
        every_path((std::uint64_t{1} << this->paths.size()) - 1) {}

  enum class Outcome { written, unreadable, repeated_key };
  Outcome run() {
    skip_blanks();
    const bool ok = p < end && *p == '[' ? array(1, true) : part(0);
    if (!ok) return repeated ? Outcome::repeated_key : Outcome::unreadable;
    skip_blanks();
    return p == end ? Outcome::written : Outcome::unreadable;
  }

 private:
  // At a value that the finder is told of: the text's value, or an element of it.
  bool part(int depth) {
    const bool look = finder != nullptr && looking;
    if (look) std::fill_n(members.begin(), paths.size(), Span{});
    const std::size_t start = sink.size();
    if (!value(depth, 0, look ? every_path : 0)) return false;
    if (look) {
      const Found found{{start, sink.size()}, std::span<const Span>(members.data(), paths.size())};
      looking = finder->found(sink.view(0, sink.size()), found);
    }
    return true;
  }

  // Whether a written key is the key at this level of path i. A written key without an
  // escape holds the key's bytes as they are; one with an escape is the key's only when
  // it is how the key is written.
  bool key_is(std::string_view written, bool escaped, std::size_t i, std::size_t level) const {
    const std::string_view key = paths[i][level];
    if (!escaped) {
      return written.size() == key.size() + 2 &&
             std::memcmp(written.data() + 1, key.data(), key.size()) == 0;
    }
    std::string key_written;
    {
      Sink key_sink(key_written);
      write_string(key, key_sink);
    }
    return written == key_written;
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

  // depth counts the arrays and objects around the value, level those within the value
  // the finder is told of, and live holds the paths whose first level keys lead here.
  bool value(int depth, std::size_t level, std::uint64_t live) {
    if (p == end) return false;
    const std::size_t start = sink.size();
    bool ok;
    switch (*p) {
      case '{':
        ok = object(depth + 1, level, live);
        break;
      case '[':
        ok = array(depth + 1, false);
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
    if (!ok) return false;
    for (std::uint64_t rest = live; rest != 0; rest &= rest - 1) {
      const int i = std::countr_zero(rest);
      if (paths[i].size() == level) members[i] = {start, sink.size()};
    }
    return true;
  }

  // top: the text is this array, and the finder is told of each element.
  bool array(int depth, bool top) {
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
      if (!(top ? part(depth) : value(depth, 0, 0))) return false;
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

  bool object(int depth, std::size_t level, std::uint64_t live) {
    if (depth > MAX_DEPTH) return false;
    ++p;  // '{'
    sink.put('{');
    skip_blanks();
    if (p < end && *p == '}') {
      ++p;
      sink.put('}');
      return true;
    }
    const std::size_t base = keys.size();
    std::vector<std::uint32_t> index;  // over keys from base, made for larger objects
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
      std::uint64_t child_live = 0;
      if (live != 0) {
        const bool escaped = key.find('\\') != std::string_view::npos;
        for (std::uint64_t rest = live; rest != 0; rest &= rest - 1) {
          const int i = std::countr_zero(rest);
          if (paths[i].size() > level && key_is(key, escaped, i, level))
            child_live |= std::uint64_t{1} << i;
        }
      }
      skip_blanks();
      if (p == end || *p != ':') return false;
      ++p;
      sink.put(':');
      skip_blanks();
      if (!value(depth, level + 1, child_live)) return false;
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
  const std::span<const Path> paths;
  Finder* const finder;
  const std::uint64_t every_path;       // a bit for each path
  bool looking = true;                  // the finder wants to be told more
  std::array<Span, MAX_PATHS> members;  // of the value the finder is told of next
  std::vector<Key> keys;                // of the open objects, outermost first
  bool repeated = false;  // the value must be built: a key repeats (or is beyond the table)
};

}  // namespace

namespace {

std::optional<std::string> rewrite_text(std::string_view text, std::span<const Path> paths,
                                        Finder* finder, bool rebuilt) {
  std::string out;
  // Written text is hardly ever longer than what was read; room for that, made once.
  out.reserve(text.size() + 64);
  Rewriter::Outcome outcome;
  {
    Rewriter rewriter(text, paths, finder, out);
    outcome = rewriter.run();
  }
  if (outcome == Rewriter::Outcome::written) return out;
  if (outcome == Rewriter::Outcome::unreadable || rebuilt) return std::nullopt;
  // A repeated key moves members: only the value itself can say where they go. Its
  // written form repeats none, so the same pass then answers every question of it.
  const std::optional<Value> value = read(text);
  if (!value) return std::nullopt;
  if (finder) finder->start_over();
  return rewrite_text(write(*value), paths, finder, true);
}

}  // namespace

std::optional<std::string> rewrite(std::string_view text, std::span<const Path> paths,
                                   Finder* finder) {
  return rewrite_text(text, paths, finder, false);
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
