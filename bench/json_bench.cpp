// The JSON layer on a report-sized document: parse, pretty write and compact write
// (the fingerprint form).
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "mirok/core/json.h"

namespace {

using mirok::core::JsonStyle;
using mirok::core::JsonValue;
using mirok::core::parse_json;
using mirok::core::write_json;

// About 1 MB: an array of records with strings, integers, doubles and a nested list,
// like a long job history or a verification report.
std::string make_document() {
  JsonValue records = JsonValue::array();
  for (int i = 0; i < 4000; ++i) {
    // The adds below fill the record in its place inside the array. The reference is bound anew
    // each turn, so none is held across the next push.
    JsonValue& r = records.push(JsonValue::object());
    r.add("id", "job-" + std::to_string(i));
    r.add("status", i % 3 == 0 ? "completed" : "failed");
    // Widened before multiplying: the last record holds 3999 * 1234567 = 4,937,033,433, which does
    // not fit in 32 bits.
    r.add("rows", static_cast<std::uint64_t>(i) * 1234567U);
    r.add("offset", -i);
    r.add("spread", 0.00001 * i + 1.25);
    // The newline and the quotes need escaping in JSON, and the last three bytes are one UTF-8
    // character, so strings do not take a plain-ASCII path throughout.
    r.add("note", "line one\nline \"two\" \xe4\xb8\xad");
    JsonValue& list = r.add("timeframes", JsonValue::array());
    for (const char* tf : {"M1", "M5", "H1", "D1"}) list.push(tf);
    r.add("done", i % 2 == 0);
  }
  return write_json(records);
}

void BM_ParseJson(benchmark::State& state) {
  const std::string text = make_document();
  for (auto _ : state) {
    // The parsed tree is local to the iteration, so the time includes destroying it.
    auto v = parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseJson);

void BM_WriteJson(benchmark::State& state) {
  const std::string text = make_document();
  const JsonValue value = *parse_json(text);
  const auto style = state.range(0) == 0 ? JsonStyle::Pretty : JsonStyle::Compact;
  for (auto _ : state) {
    std::string out = write_json(value, {style, state.range(1) != 0});
    benchmark::DoNotOptimize(out);
  }
  // Bytes are those of the source text, not of what was written, so the three variants are rated
  // against the same size even though their outputs differ in length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.SetLabel(std::string(style == JsonStyle::Pretty ? "pretty" : "compact") +
                 (state.range(1) != 0 ? ", sorted" : ""));
}
// The first argument picks pretty (0) or compact (1), the second turns sorting on; sorting is
// measured for the compact style only.
BENCHMARK(BM_WriteJson)->Args({0, 0})->Args({1, 0})->Args({1, 1});

void BM_AppendJsonDouble(benchmark::State& state) {
  std::string out;
  double v = 0.1;
  for (auto _ : state) {
    // Emptied each turn because the call below appends; otherwise the string would grow with the
    // iteration count.
    out.clear();
    mirok::core::append_json_double(out, v);
    // Moves to another value each time (0.1, 1.100001, 2.100002), so the loop does not format one
    // constant over and over.
    v += 1.000001;
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AppendJsonDouble);

}  // namespace
