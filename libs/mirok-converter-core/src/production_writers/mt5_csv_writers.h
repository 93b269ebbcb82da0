// The writers of the two MT5 CSV outputs (mt5_csv/mt5_csv.h holds their line formats),
// with their checkpoint states.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mt5_csv/mt5_csv.h"
#include "production_writers/finished_output.h"
#include "production_writers/minute_bars.h"
#include "work_area/work_file.h"

namespace mirok::core {

struct ParsedTick;

// "{symbol}-MT5-Ticks.csv" / "{symbol}-MT5-M1.csv" in the MT5 output directories, and
// their work files in the job work directory.
std::string mt5_tick_csv_final_name(std::string_view symbol);
std::string mt5_bar_csv_final_name(std::string_view symbol);
inline constexpr std::string_view kMt5TickCsvWorkName = "mt5-ticks.work";
inline constexpr std::string_view kMt5BarCsvWorkName = "mt5-m1.work";

// The bar line in waiting has the meaning (and JSON form) of a one-minute HST bar.
using Mt5BarState = HstBarState;

// Checkpoint forms. After every sync work_len is the total length of the record_count
// lines written. First and last times are epoch milliseconds of the first and last
// line (bar open times for the M1 file).
struct Mt5TickCsvState {
  std::filesystem::path final_path;
  std::filesystem::path work_path;
  std::uint64_t work_len = 0;
  std::uint64_t record_count = 0;
  std::optional<std::int64_t> first_epoch_millis;
  std::optional<std::int64_t> last_epoch_millis;
  friend bool operator==(const Mt5TickCsvState&, const Mt5TickCsvState&) = default;
};

struct Mt5BarCsvState {
  std::filesystem::path final_path;
  std::filesystem::path work_path;
  std::uint64_t work_len = 0;
  std::uint64_t record_count = 0;
  std::optional<std::int64_t> first_epoch_millis;
  std::optional<std::int64_t> last_epoch_millis;
  std::optional<Mt5BarState> current;  // the pending bar, not yet a line
  friend bool operator==(const Mt5BarCsvState&, const Mt5BarCsvState&) = default;
};

// Both writers live on the production run's worker thread; moved, never shared. The
// date cache is not checkpointed: a restored writer starts with an empty one.
struct Mt5TickCsvWriter {
  Mt5TickCsvState state;
  std::uint32_t digits = 0;
  std::int64_t price_scale = 1;
  Mt5DateCache date_cache;
  Mt5LineBuffer line;
  WorkFile file;  // closed after finish
};

struct Mt5BarCsvWriter {
  Mt5BarCsvState state;
  std::uint32_t digits = 0;
  std::int64_t price_scale = 1;
  Mt5DateCache date_cache;
  Mt5LineBuffer line;
  WorkFile file;  // closed after finish
};

// A new writer with an empty work file (no header); `Overflow` "MT5 price scale" when
// 10^digits does not fit an i64.
Result<Mt5TickCsvWriter> create_mt5_tick_csv_writer(const std::filesystem::path& final_path,
                                                    const std::filesystem::path& work_path,
                                                    std::uint32_t digits);
Result<Mt5BarCsvWriter> create_mt5_bar_csv_writer(const std::filesystem::path& final_path,
                                                  const std::filesystem::path& work_path,
                                                  std::uint32_t digits);

// Reopens a writer's work file at its checkpointed length.
Result<Mt5TickCsvWriter> restore_mt5_tick_csv_writer(const Mt5TickCsvState& state,
                                                     std::uint32_t digits);
Result<Mt5BarCsvWriter> restore_mt5_bar_csv_writer(const Mt5BarCsvState& state,
                                                   std::uint32_t digits);

// One line per valid tick. Errors: the date's Overflow errors, `Overflow` "MT5 tick CSV
// record count", `Io` naming the work path.
Status append_mt5_tick_line(Mt5TickCsvWriter& writer, const ParsedTick& tick);
Status append_mt5_tick_values(Mt5TickCsvWriter& writer, std::int64_t epoch_millis,
                              std::int64_t bid_units, std::int64_t ask_units);

// Writes the pending bar, if any, as one line and clears it. `Overflow` "MT5 bar
// timestamp" when the open time in milliseconds leaves i64, "MT5 bar CSV record count".
Status write_mt5_bar_line(Mt5BarCsvWriter& writer);

// Folds a completed one-minute bar: the same minute merges into the pending bar,
// another writes the pending bar and waits with `minute`.
Status fold_m1_bar_into_mt5(Mt5BarCsvWriter& writer, const HstBarState& minute);

// The fan-out's volume overflows: `Overflow` "MT5 bar tick volume" / "MT5 bar real volume".
ConverterError mt5_bar_tick_volume_overflow();
ConverterError mt5_bar_real_volume_overflow();

// Sync the work file (`deferred` as for sync_work_file) and return a copy of the state.
Result<Mt5TickCsvState> checkpoint_mt5_tick_csv(Mt5TickCsvWriter& writer,
                                                DeferredSyncs* deferred = nullptr);
Result<Mt5BarCsvState> checkpoint_mt5_bar_csv(Mt5BarCsvWriter& writer,
                                              DeferredSyncs* deferred = nullptr);

// `Argument` "MT5 tick CSV has no records" / "MT5 M1 CSV has no bars" (the bar writer
// writes its pending bar first). `deferred` as for sync_work_file. On failure the
// writer is dropped.
Result<FinishedOutput> finish_mt5_tick_csv(Mt5TickCsvWriter&& writer,
                                           DeferredSyncs* deferred = nullptr);
Result<FinishedOutput> finish_mt5_bar_csv(Mt5BarCsvWriter&& writer,
                                          DeferredSyncs* deferred = nullptr);

// Checkpoint JSON; keys: finalPath, workPath, workLen, recordCount, firstEpochMillis,
// lastEpochMillis (null when absent), and for bars current.
JsonValue mt5_tick_csv_state_to_json(const Mt5TickCsvState& state);
JsonResult<Mt5TickCsvState> mt5_tick_csv_state_from_json(const JsonValue& value);
JsonValue mt5_bar_csv_state_to_json(const Mt5BarCsvState& state);
JsonResult<Mt5BarCsvState> mt5_bar_csv_state_from_json(const JsonValue& value);

}  // namespace mirok::core
