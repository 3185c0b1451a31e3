#pragma once
// Written text as write() and rewrite() both make it: a sink that appends to a string,
// and the written forms of strings and numbers. Whatever goes in comes out on one line.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace json::detail {

// Appends to a string through a raw cursor: room is made in large steps, and each
// piece is copied straight in, without std::string's bookkeeping per append.
class Sink {
 public:
  explicit Sink(std::string& out) : out(out), used(out.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out.resize(used); }

  char* room(std::size_t n) {
    if (out.size() - used < n) grow(n);
    return out.data() + used;
  }
  void commit(std::size_t n) { used += n; }

  void put(char c) {
    *room(1) = c;
    ++used;
  }
  void put(const char* text, std::size_t n) {
    std::memcpy(room(n), text, n);
    used += n;
  }
  template <std::size_t N>
  void put(const char (&text)[N]) {
    put(text, N - 1);
  }

  // What has been put so far, and a part of it.
  std::size_t size() const { return used; }
  std::string_view view(std::size_t from, std::size_t to) const {
    return std::string_view(out.data() + from, to - from);
  }

 private:
  // Doubles, but stays within room already reserved, so that no more is touched.
  void grow(std::size_t n) {
    const std::size_t need = used + n + 256;
    std::size_t size = std::max(out.size() * 2, need);
    if (need <= out.capacity()) size = std::min(size, out.capacity());
    out.resize(size);
  }

  std::string& out;
  std::size_t used;
};

// The escape of a quotation mark, a backslash or a control character.
void put_escape(unsigned char c, Sink& sink);
// The escape of a surrogate that has no partner, as JavaScript writes it.
void put_surrogate_escape(std::uint32_t code, Sink& sink);
// A string's written form, quotation marks included; bad UTF-8 becomes U+FFFD.
void write_string(std::string_view text, Sink& sink);
// A finite double in its shortest form, anything else as null.
void write_double(double d, Sink& sink);

template <typename Integer>
void write_integer(Integer n, Sink& sink) {
  char* at = sink.room(24);
  sink.commit(static_cast<std::size_t>(std::to_chars(at, at + 24, n).ptr - at));
}

}  // namespace json::detail
