// Reading and writing realistic MCP messages, against RapidJSON's DOM and Writer as the
// yardstick, in one run. After Google Benchmark's own table comes one of ratios:
// our time over RapidJSON's for read, write and read+write of each document, and for
// our rewrite() (read and write in one pass, no value built) over RapidJSON's read+write.
// Before all that, the peak memory of reading 10 MiB of [0,0,...] into a value, ours and
// RapidJSON's DOM, each in a child process of its own, as the growth of its peak RSS.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/testing/xorshift.h"

namespace {

// The generator's seed, so that every run measures the same documents.
constexpr std::uint64_t SEED = 0x9E3779B97F4A7C15ULL;

std::string small_request() {
  return R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"navigate",)"
         R"("arguments":{"url":"https://example.com/search?q=caf%C3%A9&page=2","tab":3,)"
         R"("wait_until":"load","timeout_ms":30000},"_meta":{"progressToken":17}}})";
}

// A tool result carrying a screenshot: about 5 MB, nearly all one base64 string.
std::string base64_result() {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  json::Xorshift random(SEED);
  std::string data(5 * 1000 * 1000, 'A');
  for (char& c : data) c = ALPHABET[random.next() % 64];
  return R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"Took a )"
         R"(screenshot of tab 3."},{"type":"image","mimeType":"image/png","data":")" +
         data + R"("}],"isError":false}})";
}

// About 1 MB: an array of integers, doubles and small objects, mixed.
std::string mixed_array() {
  json::Xorshift random(SEED);
  std::string text = "[";
  int item = 0;
  while (text.size() < 1000 * 1000) {
    if (item > 0) text += ',';
    const std::uint64_t r = random.next();
    switch (item % 4) {
      case 0:
        text += std::to_string(r % 1000000);
        break;
      case 1:
        text += std::to_string(static_cast<double>(r % 100000) / 64.0 - 700.0);
        break;
      case 2:
        text += '-';
        text += std::to_string(r % 100000000000ULL);
        break;
      default:
        text += R"({"id":)" + std::to_string(item) + R"(,"x":)" +
                std::to_string(static_cast<double>(r % 1000) * 0.001) + R"(,"y":-)" +
                std::to_string(r % 97) + R"(,"name":"node )" + std::to_string(item) +
                R"(","tags":["alpha","beta"],"visible":true,"parent":null})";
    }
    ++item;
  }
  return text + "]";
}

// Counts the values rewrite() finds while they are objects.
struct ObjectCounter final : json::Finder {
  std::size_t objects = 0;
  bool found(std::string_view written, const json::Found& found) override {
    const bool object = written[found.value.begin] == '{';
    objects += object;
    return object;
  }
  void start_over() override {}
};

struct Document {
  const char* name;
  std::string text;
};

const std::vector<Document>& documents() {
  static const std::vector<Document> all = {
      {"small_request", small_request()},
      {"base64_5MB", base64_result()},
      {"mixed_1MB", mixed_array()},
  };
  return all;
}

std::string rapid_write(const rapidjson::Document& document) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// On a shared machine the fastest of several repetitions is the fairest figure.
double fastest(const std::vector<double>& times) {
  return times.empty() ? 0.0 : *std::min_element(times.begin(), times.end());
}

void register_all() {
  for (const Document& doc : documents()) {
    const std::string& text = doc.text;
    const std::string name = doc.name;
    const auto add = [](const std::string& benchmark_name, auto function) {
      benchmark::RegisterBenchmark(benchmark_name.c_str(), function)
          ->ComputeStatistics("min", fastest)
          ->Repetitions(9)
          ->MinTime(0.1)
          ->ReportAggregatesOnly(true);
    };
    const auto bytes = [&text](benchmark::State& state) {
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    };

    add("read/" + name + "/ours", [&text, bytes](benchmark::State& state) {
      for (auto _ : state) {
        std::optional<json::Value> value = json::read(text);
        if (!value) state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(value);
      }
      bytes(state);
    });
    add("read/" + name + "/rapidjson", [&text, bytes](benchmark::State& state) {
      for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        if (document.HasParseError()) state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(document);
      }
      bytes(state);
    });

    add("write/" + name + "/ours", [&text, bytes](benchmark::State& state) {
      const json::Value value = *json::read(text);
      for (auto _ : state) {
        std::string out = json::write(value);
        benchmark::DoNotOptimize(out);
      }
      bytes(state);
    });
    add("write/" + name + "/rapidjson", [&text, bytes](benchmark::State& state) {
      rapidjson::Document document;
      document.Parse(text.data(), text.size());
      for (auto _ : state) {
        std::string out = rapid_write(document);
        benchmark::DoNotOptimize(out);
      }
      bytes(state);
    });

    add("read+write/" + name + "/ours", [&text, bytes](benchmark::State& state) {
      for (auto _ : state) {
        std::string out = json::write(*json::read(text));
        benchmark::DoNotOptimize(out);
      }
      bytes(state);
    });
    // What the bridge does with an answer: the same text out, and the members it asks of
    // each value found, until a value is no object.
    add("rewrite/" + name + "/ours", [&text, bytes](benchmark::State& state) {
      static constexpr std::string_view JSONRPC[] = {"jsonrpc"}, ID[] = {"id"},
                                        METHOD[] = {"method"}, RESULT[] = {"result"},
                                        ERROR[] = {"error"}, CODE[] = {"error", "code"},
                                        MESSAGE[] = {"error", "message"},
                                        VERSION[] = {"result", "protocolVersion"};
      static constexpr json::Path PATHS[] = {JSONRPC, ID,   METHOD,  RESULT,
                                             ERROR,   CODE, MESSAGE, VERSION};
      ObjectCounter counter;
      for (auto _ : state) {
        std::optional<std::string> out = json::rewrite(text, PATHS, &counter);
        if (!out) state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(out);
      }
      benchmark::DoNotOptimize(counter.objects);
      bytes(state);
    });
    add("read+write/" + name + "/rapidjson", [&text, bytes](benchmark::State& state) {
      for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(text.data(), text.size());
        std::string out = rapid_write(document);
        benchmark::DoNotOptimize(out);
      }
      bytes(state);
    });
  }
}

// Google Benchmark's console table, plus the real time per iteration of every run kept
// for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the fastest stands for the run; without, the one run.
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration && !seconds.count(run.run_name.function_name))
        seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
        seconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nours / rapidjson, real time (below 1: ours is faster)\n");
    std::printf("%-16s %8s %8s %12s %9s\n", "document", "read", "write", "read+write", "rewrite");
    for (const Document& doc : documents()) {
      std::printf("%-16s", doc.name);
      for (const char* op : {"read", "write", "read+write", "rewrite"}) {
        const std::string base = std::string(op) + "/" + doc.name + "/";
        const auto ours = seconds.find(base + "ours");
        const auto theirs = seconds.find((std::string_view(op) == "rewrite"
                                              ? "read+write/" + std::string(doc.name) + "/"
                                              : base) +
                                         "rapidjson");
        const int width = std::string_view(op) == "read+write" ? 12
                          : std::string_view(op) == "rewrite"  ? 9
                                                               : 8;
        if (ours == seconds.end() || theirs == seconds.end())
          std::printf(" %*s", width, "-");
        else
          std::printf(" %*.2f", width, ours->second / theirs->second);
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> seconds;
};

// The peak RSS of this process in bytes (Linux counts in KiB, macOS in bytes).
double peak_rss() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
  return static_cast<double>(usage.ru_maxrss);
#else
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
#endif
}

// How far the peak RSS rises while read_and_drop runs on the text, in a child process,
// so that each measurement starts from the same footprint; negative when it fails.
template <typename Function>
double peak_growth(const std::string& text, Function read_and_drop) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(pipe_ends[0]);
    const double before = peak_rss();
    const bool read = read_and_drop(text);
    const double growth = read ? peak_rss() - before : -1;
    const ssize_t written = ::write(pipe_ends[1], &growth, sizeof growth);
    _exit(written == sizeof growth ? 0 : 1);
  }
  close(pipe_ends[1]);
  double growth = -1;
  if (read(pipe_ends[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return growth;
}

void print_value_memory() {
  std::string text = "[";
  while (text.size() < 10 * 1024 * 1024 - 2) text += "0,";
  text += "0]";
  const double mib = 1024.0 * 1024.0;
  const double ours = peak_growth(text, [](const std::string& t) {
    const std::optional<json::Value> value = json::read(t);
    return value.has_value();
  });
  const double theirs = peak_growth(text, [](const std::string& t) {
    rapidjson::Document document;
    document.Parse(t.data(), t.size());
    return !document.HasParseError();
  });
  std::printf("peak RSS growth reading 10 MiB of [0,0,...]: ours %.1f MiB, rapidjson %.1f MiB\n\n",
              ours / mib, theirs / mib);
}

}  // namespace

int main(int argc, char** argv) {
  print_value_memory();
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
