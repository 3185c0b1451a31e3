// libFuzzer target: no input crashes the reader, and whatever reads back survives a
// round trip: read(write(v)) == v and write(read(write(v))) == write(v). Any byte string
// as a string value is written as text that reads back as a string. rewrite() reads
// exactly what read() reads and writes what write() writes, and tells a response to a
// request, and a message, as the written parts of its text tell them. scan() finds JSON
// in whatever read() reads, and the same top-level members; compact() makes one line of
// what scan() finds valid, which scans valid and reads as the text does.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// A response to the request with this written id, told by the parts of the written text.
bool responds_by_parts(std::string_view written, std::string_view id) {
  const auto response = [&](std::string_view message) {
    bool same_id = false, outcome = false, request = false;
    for (const json::WrittenPart& member : json::written_parts(message)) {
      if (member.key == "\"id\"") same_id = member.value == id;
      if (member.key == "\"result\"" || member.key == "\"error\"") outcome = true;
      if (member.key == "\"method\"") request = true;
    }
    return same_id && outcome && !request;
  };
  if (!written.starts_with('[')) return response(written);
  for (const json::WrittenPart& element : json::written_parts(written))
    if (response(element.value)) return true;
  return false;
}

// A JSON-RPC message, or a batch of nothing else, told by the parts of the written text.
bool message_by_parts(std::string_view written) {
  const auto message = [](std::string_view text) {
    if (!text.starts_with('{')) return false;
    bool id = false, outcome = false, method = false, version = false;
    for (const json::WrittenPart& member : json::written_parts(text)) {
      if (member.key == "\"jsonrpc\"") version = member.value == "\"2.0\"";
      if (member.key == "\"id\"") id = true;
      if (member.key == "\"result\"" || member.key == "\"error\"") outcome = true;
      if (member.key == "\"method\"") method = true;
    }
    return version && (method || (id && outcome));
  };
  if (!written.starts_with('[')) return message(written);
  const std::vector<json::WrittenPart> elements = json::written_parts(written);
  for (const json::WrittenPart& element : elements)
    if (!message(element.value)) return false;
  return !elements.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  constexpr std::string_view PATH[] = {"a", "b"};
  const json::Value id(std::uint64_t{1});
  const std::optional<json::Rewritten> rewritten = json::rewrite(input, PATH, &id);
  const std::optional<json::Value> read = json::read(input);
  if (rewritten.has_value() != read.has_value()) fail("rewrite and read disagree on reading");
  if (read) {
    if (rewritten->text != json::write(*read)) fail("rewrite and write disagree on the text");
    const json::Value* a = read->find("a");
    const json::Value* b = a ? a->find("b") : nullptr;
    if (rewritten->found.has_value() != (b != nullptr)) fail("rewrite and find disagree");
    if (b && !(*rewritten->found == *b)) fail("rewrite found another value");
    if (rewritten->responds != responds_by_parts(rewritten->text, "1"))
      fail("rewrite and the written parts disagree on a response");
    if (rewritten->message != message_by_parts(rewritten->text))
      fail("rewrite and the written parts disagree on a message");
  }

  const json::Scan scanned = json::scan(input, PATH);
  if (read && !scanned.valid) fail("scan refuses what read reads");
  if (scanned.valid) {
    const std::string compacted = json::compact(input);
    check_written(compacted);
    if (!json::scan(compacted).valid) fail("compacted text does not scan");
    if (read && !(json::read(compacted) == read)) fail("compacted text reads as another value");
  }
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
