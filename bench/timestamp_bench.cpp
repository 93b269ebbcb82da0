// parse_timestamp on tick-like inputs: increasing instants a few milliseconds to a few
// seconds apart, so that dates come in long runs as they do in real exports.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "time/timestamp.h"

namespace {

using mirok::core::compile_timestamp_format;
using mirok::core::CompiledTimestampFormat;
using mirok::core::parse_timestamp;

constexpr std::size_t kSamples = 1 << 14;

// Civil date of a day count (the inverse of days_since_epoch), for building inputs only.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. Years then start in March and a leap day falls at
  // the end of its year. Example: day 19783 becomes 739251, giving era 5, doe 8766, yoe 24, doy 0
  // and mp 0, hence 2024-03-01.
  z += 719468;
  // An era is 400 years, or 146097 days. The division truncates toward zero, so the shifted count
  // must not be negative; the inputs built here start in 2024.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far, so that dividing by 365 gives the year within the
  // era, 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0 to February = 11. Five months from March span 153 days, which lets
  // this integer formula stand in for a table of month lengths.
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began the year before, hence the
  // added 1.
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

enum class Shape { DotMillis, DashMillis, DotSeconds, Iso, UnixMillis };

// Gaps between two ticks are step_min_ms plus up to step_max_ms.
std::vector<std::string> make_inputs(Shape shape, std::int64_t step_min_ms,
                                     std::int64_t step_max_ms) {
  std::vector<std::string> out;
  out.reserve(kSamples);
  std::int64_t t = 1709251200000;  // 2024-03-01T00:00:00Z
  // A fixed start value makes the generated inputs the same in every run.
  std::uint64_t lcg = 0x9E3779B97F4A7C15u;
  char buf[64];
  for (std::size_t i = 0; i < kSamples; ++i) {
    lcg = lcg * 6364136223846793005u + 1442695040888963407u;
    // Uses the high bits, as the low bits of a generator modulo 2^64 repeat with short periods.
    // The remainder stays below step_max_ms, which must be positive: with the defaults 1 and 2000
    // a gap is 1 to 2000 ms.
    t += step_min_ms +
         static_cast<std::int64_t>((lcg >> 33) % static_cast<std::uint64_t>(step_max_ms));
    const std::int64_t days = t / 86400000;
    const std::int64_t ms_of_day = t % 86400000;
    int y = 0, mo = 0, d = 0;
    civil_from_days(days, y, mo, d);
    const int hh = static_cast<int>(ms_of_day / 3600000);
    const int mi = static_cast<int>(ms_of_day / 60000 % 60);
    const int ss = static_cast<int>(ms_of_day / 1000 % 60);
    const int ms = static_cast<int>(ms_of_day % 1000);
    switch (shape) {
      case Shape::DotMillis:
        std::snprintf(buf, sizeof buf, "%04d.%02d.%02d %02d:%02d:%02d.%03d", y, mo, d, hh, mi, ss,
                      ms);
        break;
      case Shape::DashMillis:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, hh, mi, ss,
                      ms);
        break;
      // The milliseconds are dropped from the text, so neighbouring inputs can be equal.
      case Shape::DotSeconds:
        std::snprintf(buf, sizeof buf, "%04d.%02d.%02d %02d:%02d:%02d", y, mo, d, hh, mi, ss);
        break;
      case Shape::Iso:
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, mo, d, hh, mi, ss,
                      ms);
        break;
      case Shape::UnixMillis:
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t));
        break;
    }
    out.emplace_back(buf);
  }
  return out;
}

void run(benchmark::State& state, std::string_view format_name, std::string_view zone, Shape shape,
         std::int64_t step_min_ms = 1, std::int64_t step_max_ms = 2000) {
  const std::vector<std::string> inputs = make_inputs(shape, step_min_ms, step_max_ms);
  // The views point into the strings of inputs, which must stay alive and unchanged until the loop
  // ends. Building them here keeps that work out of the timing.
  std::vector<std::string_view> views(inputs.begin(), inputs.end());
  auto compiled = compile_timestamp_format(format_name, zone);
  if (!compiled.ok()) {
    state.SkipWithError("format did not compile");
    return;
  }
  CompiledTimestampFormat format = *compiled;
  std::size_t i = 0;
  std::uint64_t row = 1;
  for (auto _ : state) {
    auto millis = parse_timestamp(format, views[i], row++);
    if (!millis.ok()) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(*millis);
    // Wraps by mask, which works only while kSamples is a power of two: 16383 + 1 = 16384, and
    // 16384 & 16383 = 0. At the wrap the instants jump back to the first one.
    i = (i + 1) & (kSamples - 1);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Ticks up to two seconds apart: a date change every ~86000 parses.
void BM_DotMillis(benchmark::State& s) {
  run(s, "yyyy.MM.dd HH:mm:ss.SSS", "UTC+02:00", Shape::DotMillis);
}
void BM_DashMillis(benchmark::State& s) {
  run(s, "yyyy-MM-dd HH:mm:ss.SSS", "UTC", Shape::DashMillis);
}
void BM_DotSeconds(benchmark::State& s) {
  run(s, "yyyy.MM.dd HH:mm:ss", "UTC-05:00", Shape::DotSeconds);
}
void BM_IsoMillis(benchmark::State& s) {
  run(s, "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", "UTC", Shape::Iso);
}
void BM_UnixMillis(benchmark::State& s) { run(s, "unixMillis", "UTC", Shape::UnixMillis); }
// Every parse on a new date: the calendar path without the cache.
void BM_DotMillisNewDateEachTick(benchmark::State& s) {
  // Each gap is one day plus 0 to 86,399,999 ms, so two neighbouring inputs can never share a
  // date.
  run(s, "yyyy.MM.dd HH:mm:ss.SSS", "UTC", Shape::DotMillis, 86400000, 86400000);
}

BENCHMARK(BM_DotMillis);
BENCHMARK(BM_DashMillis);
BENCHMARK(BM_DotSeconds);
BENCHMARK(BM_IsoMillis);
BENCHMARK(BM_UnixMillis);
BENCHMARK(BM_DotMillisNewDateEachTick);

}  // namespace
