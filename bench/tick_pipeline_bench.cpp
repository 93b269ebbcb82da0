// Throughput of the tick pipeline alone (reader thread, parser threads, ordered receive)
// on a generated input of ten million ticks, and the memory it holds while running.
// The input is written to /tmp on first use and removed at exit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "csv/csv_source_blocks.h"
#include "tick_pipeline/tick_pipeline.h"

namespace {

using namespace mirok::core;

constexpr std::uint64_t kTicks = 10'000'000;
const char* const kHeader = "Time,Bid,Ask,Volume\n";

// Ticks a few hundred milliseconds apart, prices around 1.085 with a spread of one to
// three points, volumes of one to four digits: about 42 bytes a line.
struct BenchInput {
  std::filesystem::path path;
  std::uint64_t bytes = 0;

  BenchInput() {
    path = fmt::format("/tmp/mirok-pipeline-bench-{}.csv", ::getpid());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::string chunk;
    chunk.reserve(1 << 22);
    chunk += kHeader;
    std::uint64_t millis = 0;
    for (std::uint64_t i = 0; i < kTicks; ++i) {
      millis += 37 + (i * 7919) % 400;
      const std::uint64_t day = 2 + millis / 86'400'000;
      const std::uint64_t in_day = millis % 86'400'000;
      const std::uint64_t b = 108000 + (i * 31) % 1000;
      const std::uint64_t a = b + 1 + i % 3;
      fmt::format_to(std::back_inserter(chunk),
                     "2024.01.{:02} {:02}:{:02}:{:02}.{:03},{}.{:05},{}.{:05},{}\n", day % 28 + 1,
                     in_day / 3'600'000, in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000,
                     b / 100000, b % 100000, a / 100000, a % 100000, 1 + (i * 97) % 5000);
      if (chunk.size() > (1 << 22) - 128) {
        std::fwrite(chunk.data(), 1, chunk.size(), f);
        bytes += chunk.size();
        chunk.clear();
      }
    }
    std::fwrite(chunk.data(), 1, chunk.size(), f);
    bytes += chunk.size();
    std::fclose(f);
  }
  ~BenchInput() { std::filesystem::remove(path); }
};

const BenchInput& bench_input() {
  static const BenchInput input;
  return input;
}

CsvProfile bench_profile() {
  CsvProfile p;
  p.id = "bench";
  p.encoding = "UTF-8";
  p.delimiter.assign(1, ',');
  p.header = {"Time", "Bid", "Ask", "Volume"};
  p.mapping = {"Time", "Bid", "Ask", "Volume"};
  p.timestampFormat = "yyyy.MM.dd HH:mm:ss.SSS";
  p.sourceTimezone = "UTC+02:00";
  p.ordering = "ascending";
  p.decimalSeparator.assign(1, '.');
  return p;
}

// Peak resident memory since the last reset, in bytes (VmHWM).
std::uint64_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Gives freed memory back first, so that a run's peak is its own and not what earlier
// runs left in the allocator.
void reset_peak_rss() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The tick pipeline alone, its batches taken in order by this thread, with N parsers.
void BM_TickPipeline(benchmark::State& state) {
  const BenchInput& input = bench_input();
  const auto parsers = static_cast<std::uint64_t>(state.range(0));
  // The second argument picks the reading: 0 one reader with batches of 65,536 and a
  // window of six; 1 and 2 the input read in 2 MiB blocks side by side, with the storage
  // plan's batches and window for unknown storage (32,768 and four, what a virtual disk
  // gets) and for solid-state storage (65,536 and six).
  const std::int64_t shape = state.range(1);
  TickPipelineLimits limits{65'536, parsers, 6, kPipelineRecordByteLimit, kPipelineBatchByteLimit,
                            6};
  if (shape != 0) limits.source_block_bytes = kCsvSourceBlockBytes;
  if (shape == 1) {
    limits.records_per_batch = 32'768;
    limits.queue_capacity = 4;
    limits.reorder_window = 4;
  }
  std::uint64_t ticks = 0;
  std::uint64_t peak = 0;
  std::uint64_t growth = 0;  // the largest peak of one run above the RSS it started from
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak_rss();
    const std::uint64_t before = peak_rss_bytes();
    state.ResumeTiming();
    auto pipeline = start_tick_pipeline(input.path, std::strlen(kHeader), 2, bench_profile(),
                                        ColumnIndexes{0, 1, 2, 3}, 5, nullptr, limits);
    if (!pipeline) {
      state.SkipWithError(pipeline.error().message().c_str());
      return;
    }
    std::int64_t checksum = 0;
    for (;;) {
      auto batch = receive_ordered_batch(*pipeline);
      if (!batch) {
        state.SkipWithError(batch.error().message().c_str());
        return;
      }
      if (!batch->has_value()) break;
      for (const ParsedRecord& r : (*batch)->records) {
        if (const auto* t = std::get_if<ParsedTick>(&r)) {
          checksum += t->bid;
          ++ticks;
        }
      }
    }
    benchmark::DoNotOptimize(checksum);
    const std::uint64_t run_peak = peak_rss_bytes();
    peak = std::max(peak, run_peak);
    growth = std::max(growth, run_peak - std::min(run_peak, before));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ticks));
  state.SetBytesProcessed(static_cast<std::int64_t>(input.bytes) * state.iterations());
  state.counters["ticks_per_run"] = static_cast<double>(ticks) / state.iterations();
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["run_growth_MiB"] = static_cast<double>(growth) / (1024.0 * 1024.0);
  // What the limits allow in flight: queue batches x batch byte limit + the input buffer.
  state.counters["bound_MiB"] =
      static_cast<double>(limits.reorder_window * limits.batch_byte_limit +
                          kPipelineInputBufferBytes) /
      (1024.0 * 1024.0);
}
BENCHMARK(BM_TickPipeline)
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({6, 0})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Args({4, 1})
    ->Args({6, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The reader thread's share alone: the bounded reader over the same input, each record
// copied into a batch arena as the reader thread does. Its rate caps the pipeline's.
void BM_BoundedCsvReader(benchmark::State& state) {
  const BenchInput& input = bench_input();
  std::uint64_t records = 0;
  for (auto _ : state) {
    auto source = FileByteSource::open(input.path, std::strlen(kHeader));
    if (!source) {
      state.SkipWithError(source.error().message().c_str());
      return;
    }
    BoundedCsvRecordReader reader(std::move(source).value(), kPipelineInputBufferBytes, ',',
                                  kPipelineRecordByteLimit);
    CsvRecordArena arena;
    std::uint64_t in_arena = 0;
    for (;;) {
      auto read = read_bounded_csv_record_view(reader);
      if (!read || !read->has_value()) break;
      benchmark::DoNotOptimize(arena.append((*read)->record));
      ++records;
      if (++in_arena == 65'536) {
        arena.clear();  // as the reader thread reuses a recycled batch
        in_arena = 0;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(records));
  state.SetBytesProcessed(static_cast<std::int64_t>(bench_input().bytes) * state.iterations());
}
BENCHMARK(BM_BoundedCsvReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
