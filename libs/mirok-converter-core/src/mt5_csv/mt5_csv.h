// MT5 tick CSV and MT5 M1 bar CSV: the two text outputs for the MetaTrader 5 tester,
// their line formats, their writers with checkpoint states, and the line readers that
// define the formats for the verification.
//
// Tick line: "2024.01.02 10:30:15.250,1.10000,1.10012\n"
// Bar line:  "2024.01.02,10:30,1.10000,1.10020,1.09990,1.10010,42,1500,12\n"
// No header, no quoting, line feed only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "production_writers/finished_output.h"
#include "production_writers/minute_bars.h"
#include "production_writers/work_file.h"
#include "verification/verification_issue.h"

namespace mirok::core {

struct ParsedTick;

inline constexpr std::string_view kMt5TickCsvFormatName = "MT5_TICK_CSV";
inline constexpr std::string_view kMt5BarCsvFormatName = "MT5_M1_CSV";

// ---------------------------------------------------------------------------
// Line formatting

// One line under construction. The longest line (a bar with four 21-byte prices, two
// 20-digit volumes and an 11-byte spread) is 159 bytes; the capacity leaves room.
struct Mt5LineBuffer {
  static constexpr std::size_t kCapacity = 256;
  std::array<char, kCapacity> bytes{};
  std::size_t size = 0;

  void clear() noexcept { size = 0; }
  void push(char c) noexcept { bytes[size++] = c; }
  void append(const char* data, std::size_t n) noexcept {
    std::memcpy(bytes.data() + size, data, n);
    size += n;
  }
  std::string_view view() const noexcept { return {bytes.data(), size}; }
};

// The last formatted date: one day number and its ten bytes "yyyy.MM.dd". Ticks come in
// runs of one day, so the calendar is computed once per day.
struct Mt5DateCache {
  bool present = false;
  std::int64_t day = 0;
  std::array<char, 10> bytes{};
};

// 10^digits as a signed 64-bit integer, or `Overflow` "MT5 price scale".
Result<std::int64_t> mt5_price_scale(std::uint32_t digits);

// Appends `value` in decimal, left-padded with '0' to at least `min_width` digits
// (a width above 20 counts as 20).
void push_padded_decimal(Mt5LineBuffer& buffer, std::uint64_t value,
                         std::size_t min_width) noexcept;

// Appends the fixed-point form of a price: '-' for a negative count, the whole part
// without padding, then for digits > 0 a '.' and exactly `digits` fraction digits.
// `Overflow` "MT5 price scale" when 10^digits does not fit an i64 (nothing appended).
Status format_mt5_price(Mt5LineBuffer& buffer, std::int64_t units, std::uint32_t digits);

// Appends the ten bytes "yyyy.MM.dd" of the UTC day holding `epoch_millis`; `Overflow`
// "MT5 timestamp year" before year 0 and "MT5 date width" after year 9999.
Status format_mt5_date(Mt5DateCache& cache, Mt5LineBuffer& buffer, std::int64_t epoch_millis);

// ---------------------------------------------------------------------------
// Line readers (used by the verification to re-read finished files)

// Why a line was refused: a static snake_case code and a message.
struct Mt5LineIssue {
  std::string_view code;
  std::string message;
  friend bool operator==(const Mt5LineIssue&, const Mt5LineIssue&) = default;
};

// A price in the fixed-point form with exactly `digits` decimals, or the refusal text.
Expected<std::int64_t, std::string> parse_mt5_price(std::string_view text, std::uint32_t digits);

// `line` without its line end; `record` is the 1-based line number used in messages.
// A tick line gives its timestamp, a bar line its open time, in epoch milliseconds.
Expected<std::int64_t, Mt5LineIssue> read_mt5_tick_line(std::string_view line, std::uint32_t digits,
                                                        std::uint64_t record);
Expected<std::int64_t, Mt5LineIssue> read_mt5_bar_line(std::string_view line, std::uint32_t digits,
                                                       std::uint64_t record);

// ---------------------------------------------------------------------------
// Writers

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

// ---------------------------------------------------------------------------
// Verification tally

struct Mt5IssueCount {
  IssueSeverity severity = IssueSeverity::Error;  // fixed by the code's first issue
  std::uint64_t count = 0;                        // saturates
  friend bool operator==(const Mt5IssueCount&, const Mt5IssueCount&) = default;
};

// Issue counts by code, ordered byte by byte (a shorter prefix first).
using Mt5IssueTally = std::map<std::string, Mt5IssueCount, std::less<>>;

// Counts one issue; it is kept as an example while the list holds fewer than
// `example_limit` entries, otherwise its message is dropped.
void record_mt5_issue(Mt5IssueTally& tally, std::vector<VerificationIssue>& examples,
                      std::size_t example_limit, IssueSeverity severity, std::string_view code,
                      std::string message, std::optional<std::uint64_t> record_index,
                      std::optional<std::uint64_t> byte_offset);

}  // namespace mirok::core
