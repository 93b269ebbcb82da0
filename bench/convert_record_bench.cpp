// Speed of the per-record rule on realistic tick records: one parser thread's work per
// record, without the reader or the writers.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "compiled_profile/compiled_profile.h"

namespace {

using namespace mirok::core;

// Records in one pass; they are built once, before the timed loop.
constexpr std::size_t kRecords = 4096;

// The header order must match the field order in make_records and the column indexes 0 to 3 that
// run passes.
CsvProfile bench_profile(const char* format, const char* zone) {
  CsvProfile p;
  p.id = "bench";
  p.encoding = "UTF-8";
  p.delimiter = ",";
  p.header = {"Time", "Bid", "Ask", "Volume"};
  p.mapping = {"Time", "Bid", "Ask", "Volume"};
  p.timestampFormat = format;
  p.sourceTimezone = zone;
  p.ordering = "ascending";
  p.decimalSeparator = ".";
  return p;
}

// Ticks a few hundred milliseconds apart within one day, prices around 1.085 with a
// spread of one to three points, volumes of one to four digits.
std::vector<CsvByteRecord> make_records(CsvRecordArena& arena, bool iso) {
  std::vector<CsvByteRecord> records;
  records.reserve(kRecords);
  // Starts at 03:00. Steps of at most 436 ms over 4096 records add up to under 30 minutes, so the
  // fixed date in the text stays right.
  std::uint64_t millis = 3 * 3600 * 1000;
  for (std::size_t i = 0; i < kRecords; ++i) {
    // Steps run from 37 to 436 ms, so times strictly ascend as the profile's ordering says; i = 1
    // gives 37 + 319 = 356.
    millis += 37 + (i * 7919) % 400;
    const std::string ts =
        fmt::format(fmt::runtime(iso ? "2024-01-02T{:02}:{:02}:{:02}.{:03}Z"
                                     : "2024.01.02 {:02}:{:02}:{:02}.{:03}"),
                    millis / 3600000 % 24, millis / 60000 % 60, millis / 1000 % 60, millis % 1000);
    const std::uint64_t b = 108000 + (i * 31) % 1000;
    const std::uint64_t a = b + 1 + i % 3;
    // The zero padding matters: 108000 splits into 1 and 8000, which must read 1.08000, not
    // 1.8000.
    const std::string bid = fmt::format("{}.{:05}", b / 100000, b % 100000);
    const std::string ask = fmt::format("{}.{:05}", a / 100000, a % 100000);
    const std::string volume = fmt::format("{}", 1 + (i * 97) % 5000);
    records.push_back(arena.append_fields({ts, bid, ask, volume}));
  }
  return records;
}

// `format` and `iso` must describe the same timestamp layout, as one goes into the profile and the
// other picks the text generated.
void run(benchmark::State& state, const char* format, const char* zone, bool iso) {
  const CsvProfile profile = bench_profile(format, zone);
  auto compiled = compile_csv_profile_for_thread(profile, ColumnIndexes{0, 1, 2, 3}, 5);
  if (!compiled) {
    state.SkipWithError(compiled.error().message().c_str());
    return;
  }
  CsvRecordArena arena;
  const std::vector<CsvByteRecord> records = make_records(arena, iso);
  std::uint64_t rejected = 0;
  // Keeps growing across passes, so positions do not repeat when the same records are converted
  // again.
  std::uint64_t row = 0;
  for (auto _ : state) {
    for (const CsvByteRecord& record : records) {
      RecordOutcome outcome =
          convert_record(*compiled, record, RecordPosition{row, row * 45, row + 1});
      // Adds the index of the outcome's alternative, which is 0 for the first, without a branch in
      // the timed loop. The sum is therefore tested only against zero and is not a count.
      rejected += outcome.index();
      ++row;
      // Keeps the compiler from dropping a conversion whose result is otherwise barely used.
      benchmark::DoNotOptimize(outcome);
    }
  }
  // A rejected record may take a different path, so the benchmark reports an error instead of a
  // speed.
  if (rejected != 0) state.SkipWithError("records were rejected");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}

void BM_ConvertRecordDotted(benchmark::State& state) {
  run(state, "yyyy.MM.dd HH:mm:ss.SSS", "UTC+02:00", false);
}
void BM_ConvertRecordIso(benchmark::State& state) {
  // The quotes in the format mark T and Z as literal letters, so the zone is given separately as
  // UTC.
  run(state, "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", "UTC", true);
}

BENCHMARK(BM_ConvertRecordDotted);
BENCHMARK(BM_ConvertRecordIso);

}  // namespace
