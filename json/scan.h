#pragma once
// A text checked against the JSON grammar alone (RFC 8259), without the reader's
// limits: any depth of nesting, any number. For what read() refuses although it is
// JSON, so that such a text can still be told apart from one that isn't. It works
// without recursion, so a text nested a million levels deep costs no stack, and
// builds no value: it finds the written values of the top-level members asked for.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace json {

struct Scan {
  bool valid = false;  // exactly one value, with JSON white space around it only
  // When not valid: the offset of the first byte that can't belong to the value
  // there, or of the string that isn't UTF-8; the text's size when it ends too soon.
  std::size_t error_at = 0;
  bool control_character = false;  // what stands at error_at is a raw one in a string
  bool object = false;             // the value is an object
  // For a valid object, the written value of the top-level member under each key
  // asked for, in the order asked; the last one where a key repeats, as read() keeps
  // it; keys compared after their escapes are read. Views into the text.
  std::vector<std::optional<std::string_view>> members;
};

[[nodiscard]] Scan scan(std::string_view text, std::span<const std::string_view> keys = {});

// A text that scan() finds valid, without the white space between its tokens: one line,
// with every string and number as it stands.
[[nodiscard]] std::string compact(std::string_view text);

}  // namespace json
