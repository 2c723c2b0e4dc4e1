// nvjson_vs_simdjson: what nvjson costs per document next to simdjson, on the same NDJSON
// file, in one process: nvjson's validate + compact (what the import does with every
// line) against simdjson's validate (a DOM parse) + minify, and nvjson's validate against
// simdjson's validate alone. One document per line, one thread, output buffers reused.
//
//   nvjson_vs_simdjson_bench [--file PATH] [--docs N] [--rounds R]
//
// Without --file it generates N documents of about 310 bytes with whitespace, escapes and
// non-ASCII text. Each round times the two sides back to back (their order alternates) and
// the ratios are nvjson's speed over simdjson's, per round; prints min/median/max. Both
// sides must accept every line and compact it to the same bytes, or the run fails.
// Never fails a build.

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "nvjson/scanner.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string file;
  long docs = 200000;
  int rounds = 5;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--file") o.file = v;
    if (flag == "--docs") o.docs = std::atol(v);
    if (flag == "--rounds") o.rounds = std::max(1, std::atoi(v));
  }
  return o;
}

std::string Generate(long docs) {
  std::string all;
  char buf[640];
  for (long i = 0; i < docs; ++i) {
    const int n = std::snprintf(
        buf, sizeof buf,
        "{\"type\": \"airline\", \"id\": %ld, \"name\": \"Locair %ld\", \"iata\": \"ZQ\", "
        "\"country\": \"United States\", \"active\": %s, \"rating\": %ld.25, "
        "\"tags\": [\"regional\", \"charter\", \"caf\xc3\xa9\"], "
        "\"geo\": {\"lat\": 39.7392, \"lon\": -104.9903, \"alt\": %ld}, "
        "\"note\": \"fleet \\\"mixed\\\" <a&b> \\u00e9t\xc3\xa9\", \"updated\": null}\n",
        i, i, i % 2 ? "true" : "false", i % 5, i % 9000);
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void PrintRatio(const char* what, const std::vector<double>& r) {
  std::printf("%-40s min %.3f  median %.3f  max %.3f  (%zu rounds)\n", what,
              *std::min_element(r.begin(), r.end()), Median(r),
              *std::max_element(r.begin(), r.end()), r.size());
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::string text;
  if (!o.file.empty()) {
    std::ifstream in(o.file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", o.file.c_str());
      return 1;
    }
    text = ss.str();
  } else {
    text = Generate(o.docs);
  }
  // simdjson reads up to SIMDJSON_PADDING bytes past a document; every line lies inside
  // this buffer, so the bytes after it are always readable.
  const size_t size = text.size();
  text.append(simdjson::SIMDJSON_PADDING, ' ');
  std::vector<std::string_view> lines;
  size_t longest = 0;
  for (size_t pos = 0; pos < size;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos || nl > size) nl = size;
    if (nl > pos) lines.emplace_back(text.data() + pos, nl - pos);
    longest = std::max(longest, nl - pos);
    pos = nl + 1;
  }
  if (lines.empty()) {
    std::fprintf(stderr, "no documents\n");
    return 1;
  }

  simdjson::dom::parser parser;
  if (parser.allocate(longest + 64) != simdjson::SUCCESS) return 1;
  std::vector<char> minified(longest + simdjson::SIMDJSON_PADDING);
  std::string compacted;
  compacted.reserve(longest * 2);

  // Both sides must agree on every line: the same documents accepted, the same bytes out.
  size_t ours_bytes = 0, theirs_bytes = 0;
  for (std::string_view line : lines) {
    compacted.clear();
    if (nvjson::Compact(line, &compacted)) {
      std::fprintf(stderr, "nvjson refuses: %.*s\n", static_cast<int>(line.size()), line.data());
      return 1;
    }
    size_t n = 0;
    if (parser.parse(line.data(), line.size(), false).error() != simdjson::SUCCESS ||
        simdjson::minify(line.data(), line.size(), minified.data(), n) != simdjson::SUCCESS) {
      std::fprintf(stderr, "simdjson refuses: %.*s\n", static_cast<int>(line.size()), line.data());
      return 1;
    }
    if (std::string_view(minified.data(), n) != compacted) {
      std::fprintf(stderr, "outputs differ: %.*s\n", static_cast<int>(line.size()), line.data());
      return 1;
    }
    ours_bytes += compacted.size();
    theirs_bytes += n;
  }

  size_t sink = 0;
  auto ours_compact = [&] {
    for (std::string_view line : lines) {
      compacted.clear();
      (void)nvjson::Compact(line, &compacted);
      sink += compacted.size();
    }
  };
  auto theirs_compact = [&] {
    for (std::string_view line : lines) {
      size_t n = 0;
      sink += parser.parse(line.data(), line.size(), false).error() == simdjson::SUCCESS;
      sink += simdjson::minify(line.data(), line.size(), minified.data(), n) == simdjson::SUCCESS;
      sink += n;
    }
  };
  auto ours_validate = [&] {
    for (std::string_view line : lines) sink += nvjson::Valid(line);
  };
  auto theirs_validate = [&] {
    for (std::string_view line : lines) {
      sink += parser.parse(line.data(), line.size(), false).error() == simdjson::SUCCESS;
    }
  };
  auto seconds = [](auto&& fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };

  std::printf("%zu documents, %.1f MB, simdjson kernel %s\n", lines.size(), size / 1e6,
              simdjson::get_active_implementation()->name().c_str());
  std::printf("%-6s %14s %14s %8s %14s %14s %8s\n", "round", "nvjson MB/s", "simdjson MB/s",
              "ratio", "nv valid MB/s", "simd valid", "ratio");
  std::vector<double> compact_ratios, validate_ratios;
  ours_compact();  // warm-up
  theirs_compact();
  for (int r = 0; r < o.rounds; ++r) {
    double ours_c, theirs_c, ours_v, theirs_v;
    if (r % 2 == 0) {
      ours_c = seconds(ours_compact);
      theirs_c = seconds(theirs_compact);
      ours_v = seconds(ours_validate);
      theirs_v = seconds(theirs_validate);
    } else {
      theirs_c = seconds(theirs_compact);
      ours_c = seconds(ours_compact);
      theirs_v = seconds(theirs_validate);
      ours_v = seconds(ours_validate);
    }
    compact_ratios.push_back(theirs_c / ours_c);
    validate_ratios.push_back(theirs_v / ours_v);
    std::printf("%-6d %14.0f %14.0f %8.3f %14.0f %14.0f %8.3f\n", r + 1, size / ours_c / 1e6,
                size / theirs_c / 1e6, compact_ratios.back(), size / ours_v / 1e6,
                size / theirs_v / 1e6, validate_ratios.back());
  }
  PrintRatio("nvjson/simdjson validate + compact:", compact_ratios);
  PrintRatio("nvjson/simdjson validate:", validate_ratios);
  return sink == 0 ? 1 : 0;
}
