// Throughput of the bar writers, the MT5 CSV writers and the reject writer fed from
// memory, alone and together with the FXT M1 writer as a run writes them all.
// Creating and finishing the writers (file creation, device flushes) are outside the
// timing; the buffered writes to the files are inside, so the kernel's copy into the
// page cache counts too. Files go to the temporary directory: TMPDIR=/dev/shm leaves
// out the disk file system's share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ticks.h"

#include "mirok/core/fxt_header.h"
#include "production_writers/bar_fan_out.h"
#include "production_writers/fxt_writer.h"
#include "production_writers/hst_writer.h"
#include "production_writers/minute_bars.h"
#include "production_writers/mt5_csv_writers.h"
#include "production_writers/reject_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace mirok::core;

using mirok::bench::bench_dir;
using mirok::bench::bench_ticks;
using mirok::bench::BenchTick;

// Every writer a run can hold beside the reject writer; absent members are not fed.
struct Outputs {
  std::optional<FxtWriter> fxt_m1;
  std::optional<SharedM1Builder> builder;
  std::vector<HstWriter> hst;
  std::optional<Mt5TickCsvWriter> mt5_ticks;
  std::optional<Mt5BarCsvWriter> mt5_bars;
};

struct Selection {
  bool fxt_m1 = false;
  bool hst = false;  // all nine timeframes
  bool mt5_ticks = false;
  bool mt5_bars = false;
  bool builder_only = false;
};

Result<Outputs> create_outputs(const fs::path& dir, const Selection& s) {
  Outputs out;
  if (s.fxt_m1) {
    FxtWriterSettings fxt;
    fxt.symbol = "EURUSD";
    fxt.currency = "USD";
    fxt.digits = 5;
    fxt.header = default_fxt_header_properties("forex", "USD", 5);
    fxt.output_dir = dir / "fxt";
    fxt.work_dir = dir / "work";
    MIROK_TRY_ASSIGN(out.fxt_m1, create_fxt_writer(fxt, Timeframe::M1));
  }
  if (s.hst || s.mt5_bars || s.builder_only) out.builder.emplace();
  if (s.hst) {
    const HstWriterSettings hst{"EURUSD", 5, dir / "hst", dir / "work"};
    for (Timeframe tf : ALL_TIMEFRAMES) {
      MIROK_TRY_ASSIGN(HstWriter w, create_hst_writer(hst, tf));
      out.hst.push_back(std::move(w));
    }
  }
  if (s.mt5_ticks) {
    MIROK_TRY_ASSIGN(out.mt5_ticks,
                     create_mt5_tick_csv_writer(dir / "mt5" / mt5_tick_csv_final_name("EURUSD"),
                                                dir / "work" / kMt5TickCsvWorkName, 5));
  }
  if (s.mt5_bars) {
    MIROK_TRY_ASSIGN(out.mt5_bars,
                     create_mt5_bar_csv_writer(dir / "mt5" / mt5_bar_csv_final_name("EURUSD"),
                                               dir / "work" / kMt5BarCsvWorkName, 5));
  }
  return out;
}

// The run's per-tick order: FXT writers, MT5 tick CSV, then the minute builder whose
// completed minutes fan out to the HST writers and the MT5 M1 CSV.
Status feed(Outputs& out, std::optional<HstBarState>& done, const BenchTick& t,
            std::uint64_t index) {
  if (out.fxt_m1) {
    MIROK_TRY(append_fxt_tick_values(*out.fxt_m1, t.millis, t.bid, t.ask, index, index + 1));
  }
  if (out.mt5_ticks) MIROK_TRY(append_mt5_tick_values(*out.mt5_ticks, t.millis, t.bid, t.ask));
  if (out.builder) {
    MIROK_TRY(push_shared_m1_values(*out.builder, t.millis, t.bid, t.ask, t.volume, index, done));
    if (done) [[unlikely]] {
      MIROK_TRY(fan_out_m1_bar(out.hst, out.mt5_bars ? &*out.mt5_bars : nullptr, *done));
    }
  }
  return {};
}

Status finish(Outputs& out) {
  if (out.builder && out.builder->current) {
    MIROK_TRY(
        fan_out_m1_bar(out.hst, out.mt5_bars ? &*out.mt5_bars : nullptr, *out.builder->current));
  }
  if (out.fxt_m1) MIROK_TRY(finish_fxt_writer(std::move(*out.fxt_m1)));
  for (auto& w : out.hst) MIROK_TRY(finish_hst_writer(std::move(w)));
  if (out.mt5_ticks) MIROK_TRY(finish_mt5_tick_csv(std::move(*out.mt5_ticks)));
  if (out.mt5_bars) MIROK_TRY(finish_mt5_bar_csv(std::move(*out.mt5_bars)));
  return {};
}

void run_outputs(benchmark::State& state, const Selection& selection) {
  const std::vector<BenchTick>& ticks = bench_ticks();
  const fs::path dir = bench_dir("bars");
  for (auto _ : state) {
    state.PauseTiming();
    auto created = create_outputs(dir, selection);
    if (!created) {
      state.SkipWithError(created.error().message().c_str());
      break;
    }
    Outputs out = std::move(created).value();
    state.ResumeTiming();
    std::uint64_t index = 0;
    std::optional<HstBarState> done;
    for (const BenchTick& t : ticks) {
      auto r = feed(out, done, t, index++);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
    }
    state.PauseTiming();
    auto finished = finish(out);
    if (!finished) state.SkipWithError(finished.error().message().c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ticks.size()));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void BM_SharedM1Builder(benchmark::State& state) {
  run_outputs(state, Selection{.builder_only = true});
}
void BM_HstWritersAllTimeframes(benchmark::State& state) {
  run_outputs(state, Selection{.hst = true});
}
void BM_Mt5TickCsv(benchmark::State& state) { run_outputs(state, Selection{.mt5_ticks = true}); }
void BM_Mt5BarCsv(benchmark::State& state) { run_outputs(state, Selection{.mt5_bars = true}); }
void BM_FxtM1Alone(benchmark::State& state) { run_outputs(state, Selection{.fxt_m1 = true}); }
// FXT M1 + the nine HST timeframes + both MT5 CSV files.
void BM_AllWritersTogether(benchmark::State& state) {
  run_outputs(state, Selection{.fxt_m1 = true, .hst = true, .mt5_ticks = true, .mt5_bars = true});
}

// Rejected rows with a quoted message and raw record; rows/s.
void BM_RejectWriter(benchmark::State& state) {
  const fs::path dir = bench_dir("rejects");
  constexpr std::uint64_t kRows = 200'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto created = create_reject_writer(dir / "EURUSD-rejects.csv", dir / kRejectWorkName);
    if (!created) {
      state.SkipWithError(created.error().message().c_str());
      break;
    }
    RejectWriter writer = std::move(created).value();
    state.ResumeTiming();
    for (std::uint64_t row = 2; row < kRows + 2; ++row) {
      auto r =
          append_reject_row(writer, row, "bad_number", "bid is not a positive decimal: \"1.1x\"",
                            "2024.01.02 10:30:15.250,1.1x,1.10012,5");
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
    }
    state.PauseTiming();
    auto finished = finish_reject_writer(std::move(writer));
    benchmark::DoNotOptimize(finished);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

BENCHMARK(BM_SharedM1Builder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HstWritersAllTimeframes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mt5TickCsv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mt5BarCsv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FxtM1Alone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AllWritersTogether)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RejectWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
