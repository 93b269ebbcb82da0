// The HST writer: MT4 history files of format version 401, one per requested
// timeframe, fed with completed one-minute bars.
//
// File layout: a 148-byte header written once at creation, then one 60-byte record per
// bar in time order. Little-endian; text slots ASCII, zero-filled.
//   header: i32 version 401 | char[64] copyright | char[12] symbol | i32 timeframe
//           minutes | i32 digits | i32 timesign 0 | i32 lastSync 0 | 52 zero bytes
//   record: i64 bar open time (s) | f64 open | f64 high | f64 low | f64 close |
//           i64 tick volume | i32 spread | i64 real volume
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/core/timeframe.h"
#include "production_writers/finished_output.h"
#include "production_writers/minute_bars.h"
#include "work_area/work_file.h"

namespace mirok::core {

inline constexpr std::int32_t kHstVersion = 401;
inline constexpr std::size_t kHstHeaderBytes = 148;
inline constexpr std::size_t kHstRecordBytes = 60;
inline constexpr std::string_view kHstCopyright = "Mirok Data Converter";  // 64-byte slot

namespace hst_offset {
inline constexpr std::size_t kVersion = 0;
inline constexpr std::size_t kCopyright = 4;
inline constexpr std::size_t kSymbol = 68;  // 12-byte slot
inline constexpr std::size_t kTimeframeMinutes = 80;
inline constexpr std::size_t kDigits = 84;
inline constexpr std::size_t kTimesign = 88;
inline constexpr std::size_t kLastSync = 92;
}  // namespace hst_offset

// What the production run gives every HST writer of a run.
struct HstWriterSettings {
  std::string symbol;
  std::uint32_t digits = 0;
  std::filesystem::path output_dir;  // where HST files are published
  std::filesystem::path work_dir;    // the job work directory
};

// The writer's form in a checkpoint (and its final state). After every sync
// work_len == 148 + 60 * record_count.
struct HstWriterState {
  Timeframe timeframe = Timeframe::M1;
  std::filesystem::path final_path;
  std::filesystem::path work_path;
  std::uint64_t work_len = kHstHeaderBytes;
  std::optional<HstBarState> current;  // the pending bar, not yet written
  std::uint64_t record_count = 0;      // bars written
  friend bool operator==(const HstWriterState&, const HstWriterState&) = default;
};

// One writer per requested HST timeframe, owned by the production run; moved, never
// shared.
struct HstWriter {
  HstWriterState state;
  std::uint32_t digits = 0;
  // 10^digits, or none when it does not fit an i64 (refused when a record is formed).
  std::optional<std::int64_t> price_scale;
  WorkFile file;  // closed after finish
};

// "{symbol}{minutes}.hst" (EURUSD60.hst for H1) and "hst-{timeframe}.work".
std::string hst_final_name(std::string_view symbol, Timeframe timeframe);
std::string hst_work_name(Timeframe timeframe);

// Creates the work file and writes the header. `Argument` "ASCII field too long for
// 12-byte slot: {quoted}" for a symbol that is not ASCII or has 12 bytes or more;
// `Overflow` "digits" above i32.
Result<HstWriter> create_hst_writer(const HstWriterSettings& settings, Timeframe timeframe);

// Writes the pending bar, if any, as one record and clears it. `Overflow` "HST tick
// volume" / "HST real volume" for volumes above i64; `Argument` "digits too large: {}".
Status write_hst_bar(HstWriter& writer);

// Folds a completed one-minute bar into the writer's own bar: the same bar period
// merges; a new period writes the pending bar and starts from `minute`.
Status fold_m1_bar_into_hst(HstWriter& writer, const HstBarState& minute);

// Syncs the work file (`deferred` as for sync_work_file) and returns a copy of the
// state, pending bar included.
Result<HstWriterState> checkpoint_hst_writer(HstWriter& writer, DeferredSyncs* deferred = nullptr);

// Reopens the writer of `timeframe` at its checkpointed length with its pending bar.
// `Resume` "missing HST state for {timeframe}" when the list has none.
Result<HstWriter> restore_hst_writer(const HstWriterSettings& settings, Timeframe timeframe,
                                     std::span<const HstWriterState> states);

// Writes the last pending bar, syncs (`deferred` as for sync_work_file) and closes.
// `Argument` "no valid bars for {final path}" when no bar was written. On failure the
// writer is dropped.
Result<FinishedOutput> finish_hst_writer(HstWriter&& writer, DeferredSyncs* deferred = nullptr);

// The fan-out's volume overflows: `Overflow` "HST tick volume" / "HST real volume".
ConverterError hst_tick_volume_overflow();
ConverterError hst_real_volume_overflow();

// Checkpoint JSON; keys: timeframe, finalPath, workPath, workLen, current, recordCount.
JsonValue hst_writer_state_to_json(const HstWriterState& state);
JsonResult<HstWriterState> hst_writer_state_from_json(const JsonValue& value);

}  // namespace mirok::core
