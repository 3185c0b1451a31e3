// libFuzzer target: no input crashes the reader, and whatever reads back survives a
// round trip: read(write(v)) == v and write(read(write(v))) == write(v). Any byte string
// as a string value is written as text that reads back as a string. rewrite() reads
// exactly what read() reads and writes what write() writes. scan() finds JSON in
// whatever read() reads, and the same top-level members.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/scan.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "json_fuzz: %s\n", what);
  std::abort();
}

void check_written(const std::string& text) {
  if (text.find_first_of("\n\r") != std::string::npos) fail("written text holds a line break");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  constexpr std::string_view PATH[] = {"a", "b"};
  const std::optional<json::Rewritten> rewritten = json::rewrite(input, PATH);
  const std::optional<json::Value> read = json::read(input);
  if (rewritten.has_value() != read.has_value()) fail("rewrite and read disagree on reading");
  if (read) {
    if (rewritten->text != json::write(*read)) fail("rewrite and write disagree on the text");
    const json::Value* a = read->find("a");
    const json::Value* b = a ? a->find("b") : nullptr;
    if (rewritten->found.has_value() != (b != nullptr)) fail("rewrite and find disagree");
    if (b && !(*rewritten->found == *b)) fail("rewrite found another value");
  }

  const json::Scan scanned = json::scan(input, PATH);
  if (read && !scanned.valid) fail("scan refuses what read reads");
  if (read) {
    for (std::size_t i = 0; i < std::size(PATH); ++i) {
      const json::Value* member = read->find(PATH[i]);
      const std::optional<std::string_view> text = scanned.members[i];
      if (text.has_value() != (member != nullptr)) fail("scan and find disagree on a member");
      if (text && !(json::read(*text) == std::optional<json::Value>(*member))) {
        fail("scan found another member");
      }
    }
  }

  if (const std::optional<json::Value>& value = read) {
    const std::string written = json::write(*value);
    check_written(written);
    const std::optional<json::Value> again = json::read(written);
    if (!again) fail("written text does not read back");
    if (!(*again == *value)) fail("value changed in a round trip");
    if (json::write(*again) != written) fail("text changed in a second round trip");
  }

  const std::string written = json::write(json::Value(input));
  check_written(written);
  const std::optional<json::Value> again = json::read(written);
  if (!again || !again->is_string()) fail("written string does not read back as a string");
  if (json::write(*again) != written) fail("string text changed in a second round trip");
  return 0;
}
