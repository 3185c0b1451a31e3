// libFuzzer target: no input crashes the reader, and whatever reads back survives a
// round trip: read(write(v)) == v and write(read(write(v))) == write(v). Any byte string
// as a string value is written as text that reads back as a string. rewrite() reads
// exactly what read() reads and writes what write() writes, and finds at each path of
// each value it tells of what find() finds there. scan() finds JSON
// in whatever read() reads, and the same top-level members; compact() makes one line of
// what scan() finds valid, which scans valid and reads as the text does.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// What rewrite() tells of each value: the values at the paths, read back.
class Recorder final : public json::Finder {
 public:
  std::vector<std::vector<std::optional<json::Value>>> told;

  bool found(std::string_view written, const json::Found& found) override {
    std::vector<std::optional<json::Value>>& members = told.emplace_back();
    for (const json::Span& member : found.members) {
      if (member.empty()) {
        members.emplace_back();
        continue;
      }
      std::optional<json::Value> value = json::read(member.of(written));
      if (!value) fail("rewrite found a value that does not read back");
      members.push_back(std::move(value));
    }
    if (!(json::read(found.value.of(written)))) fail("rewrite told of a value that does not read");
    return true;
  }
  void start_over() override { told.clear(); }
};

// What the paths lead to from a value, step by step by find().
std::optional<json::Value> at_path(const json::Value& value, json::Path path) {
  const json::Value* at = &value;
  for (std::string_view key : path) {
    at = at->find(key);
    if (at == nullptr) return std::nullopt;
  }
  return *at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  static constexpr std::string_view PATH[] = {"a", "b"};
  static constexpr json::Path PATHS[] = {PATH, json::Path(PATH).first(1), json::Path()};
  Recorder recorder;
  const std::optional<std::string> rewritten = json::rewrite(input, PATHS, &recorder);
  const std::optional<json::Value> read = json::read(input);
  if (rewritten.has_value() != read.has_value()) fail("rewrite and read disagree on reading");
  if (read) {
    if (*rewritten != json::write(*read)) fail("rewrite and write disagree on the text");
    std::vector<const json::Value*> parts;
    if (const json::Array* array = read->as_array()) {
      for (const json::Value& element : *array) parts.push_back(&element);
    } else {
      parts.push_back(&*read);
    }
    if (recorder.told.size() != parts.size()) fail("rewrite told of another number of values");
    for (std::size_t i = 0; i < parts.size(); ++i) {
      for (std::size_t j = 0; j < std::size(PATHS); ++j) {
        if (!(recorder.told[i][j] == at_path(*parts[i], PATHS[j])))
          fail("rewrite and find disagree on a path");
      }
    }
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
