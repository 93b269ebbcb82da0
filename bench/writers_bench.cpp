// Throughput of the output writers fed from memory: ticks already parsed, so only the
// writer's own work (bar state, record encoding, buffered writes) is measured.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ticks.h"

#include "mirok/core/fxt_header.h"
#include "production_writers/fxt_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace mirok::core;

using mirok::bench::bench_dir;
using mirok::bench::bench_ticks;
using mirok::bench::BenchTick;

FxtWriterSettings fxt_bench_settings(const fs::path& dir, FxtOverflowPolicy policy,
                                     std::uint64_t limit) {
  FxtWriterSettings s;
  s.symbol = "EURUSD";
  s.currency = "USD";
  s.digits = 5;
  s.header = default_fxt_header_properties("forex", "USD", 5);
  s.overflow_policy = policy;
  s.limit_bytes = limit;
  s.output_dir = dir / "out";
  s.work_dir = dir / "work";
  return s;
}

// Ticks through one FXT writer; creating and finishing the writer (file creation, final
// header and device flush) are outside the timing.
void run_fxt_writer(benchmark::State& state, Timeframe timeframe, FxtOverflowPolicy policy,
                    std::uint64_t limit) {
  const std::vector<BenchTick>& ticks = bench_ticks();
  const fs::path dir = bench_dir("fxt");
  const FxtWriterSettings settings = fxt_bench_settings(dir, policy, limit);
  for (auto _ : state) {
    state.PauseTiming();
    auto created = create_fxt_writer(settings, timeframe);
    if (!created) {
      state.SkipWithError(created.error().message().c_str());
      break;
    }
    FxtWriter writer = std::move(*created);
    state.ResumeTiming();
    std::uint64_t index = 0;
    for (const BenchTick& t : ticks) {
      auto r = append_fxt_tick_values(writer, t.millis, t.bid, t.ask, index, index + 1);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
      ++index;
    }
    state.PauseTiming();
    auto finished = finish_fxt_writer(std::move(writer));
    benchmark::DoNotOptimize(finished);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ticks.size()));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * ticks.size() * kFxtRecordBytes));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void BM_FxtWriterM1(benchmark::State& state) {
  run_fxt_writer(state, Timeframe::M1, FxtOverflowPolicy::Single, 0);
}
// The limit test runs on every tick and rolls every ~100k records (header rewrite, sync).
void BM_FxtWriterM1Split(benchmark::State& state) {
  run_fxt_writer(state, Timeframe::M1, FxtOverflowPolicy::Split,
                 kFxtHeaderBytes + 100'000 * kFxtRecordBytes);
}
void BM_FxtWriterMN1(benchmark::State& state) {
  run_fxt_writer(state, Timeframe::MN1, FxtOverflowPolicy::Single, 0);
}

BENCHMARK(BM_FxtWriterM1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FxtWriterM1Split)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FxtWriterMN1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
