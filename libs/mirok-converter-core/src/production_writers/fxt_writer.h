// The FXT writer: MT4 tester tick files of format version 405, one stream per
// timeframe, optionally split into segment files at a size limit.
//
// File layout: a 728-byte header, then one 56-byte record per tick, nothing else.
// Every multi-byte value is little-endian; text slots are ASCII, zero-filled.
// Each record carries the state of its bar so far, so a bar's formation can be replayed
// tick by tick. The header is written as zeros when a segment is opened and rewritten in
// place at every checkpoint, roll and finish.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/conversion_request.h"
#include "mirok/core/error.h"
#include "mirok/core/fxt_header.h"
#include "mirok/core/json.h"
#include "mirok/core/timeframe.h"
#include "production_writers/finished_output.h"
#include "work_area/work_file.h"

namespace mirok::core {

struct ParsedTick;

// ---------------------------------------------------------------------------
// File format

inline constexpr std::int32_t kFxtVersion = 405;
inline constexpr std::size_t kFxtHeaderBytes = 728;
inline constexpr std::size_t kFxtRecordBytes = 56;
inline constexpr std::string_view kFxtCopyright = "Mirok Data Converter";  // 64-byte slot
inline constexpr std::string_view kFxtServer = "Mirok-Local";              // 128-byte slot
// Width of the symbol, currency and margin currency slots.
inline constexpr std::size_t kFxtCodeSlotBytes = 12;

// Header offsets (the field names are those of the verification report).
namespace fxt_offset {
inline constexpr std::size_t kVersion = 0;
inline constexpr std::size_t kCopyright = 4;
inline constexpr std::size_t kServer = 68;
inline constexpr std::size_t kSymbol = 196;
inline constexpr std::size_t kTimeframeMinutes = 208;
inline constexpr std::size_t kModel = 212;
inline constexpr std::size_t kHeaderBarCount = 216;
inline constexpr std::size_t kFromEpochSeconds = 220;
inline constexpr std::size_t kToEpochSeconds = 224;
inline constexpr std::size_t kFixed68 = 232;  // f64, always 68.0
inline constexpr std::size_t kCurrency = 240;
inline constexpr std::size_t kSpread = 252;
inline constexpr std::size_t kDigits = 256;
inline constexpr std::size_t kPoint = 264;
inline constexpr std::size_t kLotMin = 272;
inline constexpr std::size_t kLotMax = 276;
inline constexpr std::size_t kLotStep = 280;
inline constexpr std::size_t kStopsLevel = 284;
inline constexpr std::size_t kContractSize = 296;
inline constexpr std::size_t kTickValue = 304;
inline constexpr std::size_t kTickSize = 312;
inline constexpr std::size_t kProfitMode = 320;
inline constexpr std::size_t kSwapEnabled = 324;
inline constexpr std::size_t kSwapType = 328;
inline constexpr std::size_t kSwapLong = 336;
inline constexpr std::size_t kSwapShort = 344;
inline constexpr std::size_t kSwapRollover3Days = 352;
inline constexpr std::size_t kLeverage = 356;
inline constexpr std::size_t kFreeMarginMode = 360;
inline constexpr std::size_t kMarginMode = 364;
inline constexpr std::size_t kMarginStopout = 368;
inline constexpr std::size_t kMarginStopoutMode = 372;
inline constexpr std::size_t kMarginInitial = 376;
inline constexpr std::size_t kMarginMaintenance = 384;
inline constexpr std::size_t kMarginHedged = 392;
inline constexpr std::size_t kMarginRatio = 400;
inline constexpr std::size_t kMarginCurrency = 408;
inline constexpr std::size_t kCommissionBase = 424;
inline constexpr std::size_t kCommissionType = 432;
inline constexpr std::size_t kCompatibilityMarker = 448;  // i32, always 1
inline constexpr std::size_t kFreezeLevel = 480;
}  // namespace fxt_offset

// Record layout: i64 bar open time, f64 open, high, low, close, i32 bar tick count,
// i32 spread, i32 tick second, i32 flag (always 4).
inline constexpr std::int32_t kFxtRecordFlag = 4;

using FxtHeaderBuffer = std::array<unsigned char, kFxtHeaderBytes>;

// ---------------------------------------------------------------------------
// Settings and state

// FxtOverflowPolicy and FxtSpreadSettings belong to the request (conversion_request.h).

// One segment file of a writer: the writer's live bookkeeping and the segment's form in
// a checkpoint. After every sync work_len == 728 + 56 * record_count. The tick span
// fields are all none before the segment's first tick and all set after it; the bar
// fields carry a bar across a checkpoint so that a resumed run continues it exactly.
struct FxtSegmentState {
  Timeframe timeframe = Timeframe::M1;
  std::uint32_t segment_index = 1;  // 1, 2, 3, ...
  std::filesystem::path final_path;
  std::filesystem::path work_path;
  std::uint64_t work_len = kFxtHeaderBytes;  // durable length at the last sync
  std::uint64_t record_count = 0;
  std::uint64_t bar_count = 0;  // bars started in the segment
  std::optional<std::int64_t> first_tick_epoch_millis;
  std::optional<std::int64_t> last_tick_epoch_millis;
  std::optional<std::uint64_t> first_valid_tick_index;
  std::optional<std::uint64_t> last_valid_tick_index;
  std::optional<std::int64_t> first_tick_sec;  // header fromEpochSeconds
  std::optional<std::int64_t> last_tick_sec;   // header toEpochSeconds
  std::int32_t first_spread = 0;               // header spread; 0 before the first tick
  std::optional<std::int64_t> current_bar_time;
  std::int64_t open_units = 0;
  std::int64_t high_units = 0;
  std::int64_t low_units = 0;
  std::int32_t tick_volume = 0;  // ticks of the bar in progress

  friend bool operator==(const FxtSegmentState&, const FxtSegmentState&) = default;
};

// A full copy, paths included. Cannot fail.
FxtSegmentState clone_fxt_segment_state(const FxtSegmentState& state);

// The writer's form in a checkpoint: its timeframe and its segments, the current last.
struct FxtWriterCheckpoint {
  Timeframe timeframe = Timeframe::M1;
  std::vector<FxtSegmentState> segments;
  friend bool operator==(const FxtWriterCheckpoint&, const FxtWriterCheckpoint&) = default;
};

// What the production run gives every FXT writer of a run.
struct FxtWriterSettings {
  std::string symbol;
  std::string currency;
  std::uint32_t digits = 0;
  FxtHeaderProperties header;
  FxtSpreadSettings spread;
  std::uint64_t limit_bytes = 0;  // per file, header included
  FxtOverflowPolicy overflow_policy = FxtOverflowPolicy::Single;
  std::filesystem::path output_dir;  // where segments are published
  std::filesystem::path work_dir;    // the job work directory
};

// One writer per requested FXT timeframe, owned by the production run on its worker
// thread; moved, never shared.
struct FxtWriter {
  FxtWriterSettings settings;
  Timeframe timeframe = Timeframe::M1;
  std::vector<FxtSegmentState> segments;  // never empty after creation; current last
  WorkFile file;                          // the current segment's; closed after finish
  // 10^digits, or none when it does not fit an i64 (refused when a record is formed).
  std::optional<std::int64_t> price_scale;
};

// One entry of the production run's segment manifest.
struct FxtSegmentSummary {
  std::uint32_t segment_index = 0;
  std::filesystem::path final_path;
  std::uint64_t bytes = 0;
  std::uint64_t record_count = 0;
  std::uint64_t bar_count = 0;
  std::int64_t first_tick_epoch_millis = 0;
  std::int64_t last_tick_epoch_millis = 0;
  std::uint64_t first_valid_tick_index = 0;
  std::uint64_t last_valid_tick_index = 0;
  Timeframe timeframe = Timeframe::M1;
  friend bool operator==(const FxtSegmentSummary&, const FxtSegmentSummary&) = default;
};

// ---------------------------------------------------------------------------
// Spread

// The record's spread from the tick's source spread. `Argument` "FXT fixed spread must
// not be negative", "FXT spread markup must not be negative", "source spread must not be
// negative"; `Overflow` "FXT spread points" when the markup overflows.
Result<std::int32_t> apply_fxt_spread(const FxtSpreadSettings& settings,
                                      std::int32_t source_spread);

// The first two checks of apply_fxt_spread; the request validation calls it.
Status validate_fxt_spread_settings(const FxtSpreadSettings& settings);

// ---------------------------------------------------------------------------
// Writer

// "{symbol}{minutes}_0.fxt", or "{symbol}{minutes}_0.seg-{n:05}.fxt" under split.
std::string fxt_segment_final_name(std::string_view symbol, Timeframe timeframe,
                                   FxtOverflowPolicy policy, std::uint32_t segment_index);
// "fxt-{timeframe}-seg-{n:05}.work".
std::string fxt_segment_work_name(Timeframe timeframe, std::uint32_t segment_index);

// A writer with segment 1 open (placeholder header written).
Result<FxtWriter> create_fxt_writer(const FxtWriterSettings& settings, Timeframe timeframe);

// Creates segment `segment_index`'s work file with its placeholder header, appends its
// state and makes it current (the previous work file is dropped).
Status open_fxt_segment(FxtWriter& writer, std::uint32_t segment_index);

// Appends one tick. `valid_tick_index` is the 1-based number of this tick among the
// run's valid ticks; it is recorded, never checked. On failure the writer's state is
// as before the call (a failure inside a roll can leave the old segment rewritten and
// synced with no new segment opened).
Status append_fxt_tick_values(FxtWriter& writer, std::int64_t epoch_millis, std::int64_t bid_units,
                              std::int64_t ask_units, std::uint64_t source_row,
                              std::uint64_t valid_tick_index);
// The same for a parsed tick (its timestamp, bid, ask and source row are read).
Status append_fxt_tick(FxtWriter& writer, const ParsedTick& tick, std::uint64_t valid_tick_index);

// Brings the current segment's header up to date, syncs its work file and records the
// synced length; returns copies of all segment states.
Result<std::vector<FxtSegmentState>> rewrite_fxt_header(FxtWriter& writer,
                                                        DeferredSyncs* deferred = nullptr);

// rewrite_fxt_header, then the writer's checkpoint form; `deferred` as for sync_work_file.
Result<FxtWriterCheckpoint> checkpoint_fxt_writer(FxtWriter& writer,
                                                  DeferredSyncs* deferred = nullptr);

// What the last tick record of a segment carries: the bar that tick left and the tick's
// own bid and second.
struct FxtTickRecord {
  std::int64_t bar_time = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;  // the tick's bid
  std::int32_t tick_volume = 0;
  std::int32_t tick_sec = 0;
};
FxtTickRecord decode_fxt_tick_record(std::span<const unsigned char, kFxtRecordBytes> record);

// True when a segment's checkpointed bar in progress, its last tick second and (when
// given) the last tick's bid are exactly what its last written record carries.
bool fxt_record_matches_segment(const FxtTickRecord& record, const FxtSegmentState& segment,
                                std::uint32_t digits, std::optional<std::int64_t> bid_units);

// Rebuilds the writer of `timeframe` from a checkpoint: closed segments are cut back to
// their recorded lengths and the current one is reopened at its recorded length.
Result<FxtWriter> restore_fxt_writer(const FxtWriterSettings& settings, Timeframe timeframe,
                                     std::span<const FxtWriterCheckpoint> checkpoints);

// Rewrites the last header, syncs and closes; one FinishedOutput per segment holding
// records, in segment order (empty segments' work files are removed). `Argument`
// "no valid ticks for FXT {timeframe}" when no segment holds a record. With `deferred`
// the device flush is left to it (as for sync_work_file) and the file is closed all
// the same.
Result<std::vector<FinishedOutput>> finish_fxt_writer(FxtWriter&& writer,
                                                      DeferredSyncs* deferred = nullptr);

// The manifest entry of a finished segment.
Result<FxtSegmentSummary> summarize_fxt_segment(const FinishedOutput& output);

// Writes `text` into the 12-byte slot at `offset`; the rest of the slot is left as is
// (zero). `Argument` "ASCII field too long for 12-byte slot: {quoted}" for a text of 12
// bytes or more or with a byte of 128 or more.
Status put_ascii_slot(std::span<unsigned char> header, std::size_t offset, std::string_view text);

// ---------------------------------------------------------------------------
// Checkpoint JSON (keys in the order listed on the state records)

JsonValue fxt_segment_state_to_json(const FxtSegmentState& state);
JsonResult<FxtSegmentState> fxt_segment_state_from_json(const JsonValue& value);
JsonValue fxt_writer_checkpoint_to_json(const FxtWriterCheckpoint& checkpoint);
JsonResult<FxtWriterCheckpoint> fxt_writer_checkpoint_from_json(const JsonValue& value);

}  // namespace mirok::core
