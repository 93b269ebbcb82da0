/*
 * Writes ticks as FXT files: a 728-byte header, then one 56-byte record per tick that shows the
 * bar as it stands after that tick. A segment starts with a zeroed header, because the real one
 * needs counts and times known only later; it is written over the zeros when the segment is
 * rolled, checkpointed or finished. Ticks go to the last segment and the one open file, while
 * earlier segments are closed and live on as states. Each sync records the file length, so a
 * restore can cut files back and continue mid-bar.
 */
#include "production_writers/fxt_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "compiled_profile/compiled_profile.h"
#include "mirok/core/json.h"
#include "mirok/core/text.h"
#include "production_writers/bar_time.h"

namespace mirok::core {
namespace {

constexpr std::uint64_t kFxtU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();

// --- Little-endian encoding ---------------------------------------------------

inline void put_u32(unsigned char* at, std::uint32_t v) noexcept {
  // Shifting instead of copying memory gives the same bytes on every host: 513, or 0x0201, is
  // stored as 01 02 00 00.
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
  at[2] = static_cast<unsigned char>(v >> 16);
  at[3] = static_cast<unsigned char>(v >> 24);
}
inline void put_i32(unsigned char* at, std::int32_t v) noexcept {
  put_u32(at, static_cast<std::uint32_t>(v));
}
inline void put_u64(unsigned char* at, std::uint64_t v) noexcept {
  put_u32(at, static_cast<std::uint32_t>(v));
  put_u32(at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void put_i64(unsigned char* at, std::int64_t v) noexcept {
  put_u64(at, static_cast<std::uint64_t>(v));
}
inline void put_f64(unsigned char* at, double v) noexcept {
  put_u64(at, std::bit_cast<std::uint64_t>(v));
}

// Takes the highest byte first and shifts it up, undoing put_u64: for bytes 01 02 followed by
// zeros, v is 2 after index 1 and 2 * 256 + 1 = 513 after index 0.
std::uint64_t get_u64(const unsigned char* at) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
std::int32_t get_i32(const unsigned char* at) noexcept {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return static_cast<std::int32_t>(v);
}

// Rounds towards minus infinity, where plain division rounds towards zero: -1 ms gives q = 0 with
// remainder -1 and so second -1, while -1000 ms has remainder 0 and stays at -1. Otherwise the
// last second before 1970 would merge with the first one after it.
constexpr std::int64_t floor_div_1000(std::int64_t ms) noexcept {
  const std::int64_t q = ms / 1000;
  return (ms % 1000 < 0) ? q - 1 : q;
}

// Returns 10^digits, or nothing when that leaves the i64 range: 18 digits still fit, 19 do not.
// The overflow check also ends the loop early for a huge `digits`.
std::optional<std::int64_t> checked_price_scale(std::uint32_t digits) noexcept {
  std::int64_t scale = 1;
  for (std::uint32_t i = 0; i < digits; ++i) {
    if (__builtin_mul_overflow(scale, 10, &scale)) return std::nullopt;
  }
  return scale;
}

// Units to the f64 the file stores: a division, so that 110000 units at 5 digits are
// exactly the double nearest to 1.1.
inline double units_to_price(std::int64_t units, std::int64_t scale) noexcept {
  return static_cast<double>(units) / static_cast<double>(scale);
}

// 10^-digits, correctly rounded while 10^digits is an exact double.
double point_for_digits(std::uint32_t digits) {
  if (digits <= 22) {
    double power = 1.0;
    for (std::uint32_t i = 0; i < digits; ++i) power *= 10.0;
    return 1.0 / power;
  }
  return std::pow(10.0, -static_cast<double>(digits));
}

// 728 + 56 * (records + 1), saturating.
constexpr std::uint64_t attempted_bytes(std::uint64_t records) noexcept {
  // This is the file size once one more record is added: 0 records give 728 + 56 = 784, 1 gives
  // 840. Saturating keeps an overflowing size from wrapping to a small number that would pass the
  // limit.
  std::uint64_t product = 0;
  std::uint64_t total = 0;
  if (records == kFxtU64Max || __builtin_mul_overflow(records + 1, kFxtRecordBytes, &product) ||
      __builtin_add_overflow(product, kFxtHeaderBytes, &total)) {
    return kFxtU64Max;
  }
  return total;
}

// --- Header -----------------------------------------------------------------------

// The segment's tick span, which a segment with records always has.
Result<std::pair<std::int64_t, std::int64_t>> segment_span_seconds(const FxtSegmentState& seg) {
  if (!seg.first_tick_sec) return ConverterError::resume("FXT segment missing first tick time");
  if (!seg.last_tick_sec) return ConverterError::resume("FXT segment missing last tick time");
  return std::pair{*seg.first_tick_sec, *seg.last_tick_sec};
}

Result<std::uint32_t> header_seconds(std::int64_t sec, const char* what) {
  if (sec < 0 || sec > std::numeric_limits<std::uint32_t>::max()) {
    return ConverterError::overflow(what);
  }
  return static_cast<std::uint32_t>(sec);
}

Status put_lot(unsigned char* header, std::size_t offset, double lots) {
  MIROK_TRY_ASSIGN(const std::int32_t hundredths, lot_value_to_hundredths(lots));
  put_i32(header + offset, hundredths);
  return {};
}

// The 728-byte header describing `seg`, which holds records. Checks first, then the
// fields in file order; the first failure ends it.
Result<FxtHeaderBuffer> build_fxt_header(const FxtWriterSettings& settings, Timeframe timeframe,
                                         const FxtSegmentState& seg) {
  const FxtHeaderProperties& p = settings.header;
  MIROK_TRY(validate_fxt_header_properties(p));
  MIROK_TRY(validate_market_code("symbol", settings.symbol));
  MIROK_TRY(validate_market_code("currency", settings.currency));

  namespace o = fxt_offset;
  // Starts all zero: put_ascii_slot writes only the characters, so the zeros behind them end the
  // text, and bytes that no field covers stay zero.
  FxtHeaderBuffer buffer{};
  unsigned char* h = buffer.data();
  put_i32(h + o::kVersion, kFxtVersion);
  std::copy(kFxtCopyright.begin(), kFxtCopyright.end(), h + o::kCopyright);
  std::copy(kFxtServer.begin(), kFxtServer.end(), h + o::kServer);
  MIROK_TRY(put_ascii_slot(buffer, o::kSymbol, settings.symbol));
  put_i32(h + o::kTimeframeMinutes, timeframe_minutes(timeframe));
  put_i32(h + o::kModel, 0);
  if (seg.bar_count > static_cast<std::uint64_t>(kI32Max)) {
    return ConverterError::overflow("FXT header bar count");
  }
  put_i32(h + o::kHeaderBarCount, static_cast<std::int32_t>(seg.bar_count));
  MIROK_TRY_ASSIGN(const auto span, segment_span_seconds(seg));
  MIROK_TRY_ASSIGN(const std::uint32_t from, header_seconds(span.first, "FXT header from time"));
  MIROK_TRY_ASSIGN(const std::uint32_t to, header_seconds(span.second, "FXT header to time"));
  put_u32(h + o::kFromEpochSeconds, from);
  put_u32(h + o::kToEpochSeconds, to);
  put_f64(h + o::kFixed68, 68.0);
  MIROK_TRY(put_ascii_slot(buffer, o::kCurrency, settings.currency));
  put_i32(h + o::kSpread, seg.first_spread);
  if (settings.digits > static_cast<std::uint32_t>(kI32Max)) {
    return ConverterError::overflow("digits");
  }
  put_i32(h + o::kDigits, static_cast<std::int32_t>(settings.digits));
  put_f64(h + o::kPoint, point_for_digits(settings.digits));
  MIROK_TRY(put_lot(h, o::kLotMin, p.lotMin));
  MIROK_TRY(put_lot(h, o::kLotMax, p.lotMax));
  MIROK_TRY(put_lot(h, o::kLotStep, p.lotStep));
  put_i32(h + o::kStopsLevel, p.stopsLevel);
  put_f64(h + o::kContractSize, p.contractSize);
  put_f64(h + o::kTickValue, p.tickValue);
  put_f64(h + o::kTickSize, p.tickSize);
  put_i32(h + o::kProfitMode, p.profitMode);
  put_i32(h + o::kSwapEnabled, p.swapEnabled ? 1 : 0);
  put_i32(h + o::kSwapType, p.swapType);
  put_f64(h + o::kSwapLong, p.swapLong);
  put_f64(h + o::kSwapShort, p.swapShort);
  put_i32(h + o::kSwapRollover3Days, p.swapRollover3Days);
  put_i32(h + o::kLeverage, p.leverage);
  put_i32(h + o::kFreeMarginMode, p.freeMarginMode);
  put_i32(h + o::kMarginMode, p.marginMode);
  put_i32(h + o::kMarginStopout, p.marginStopout);
  put_i32(h + o::kMarginStopoutMode, p.marginStopoutMode);
  put_f64(h + o::kMarginInitial, p.marginInitial);
  put_f64(h + o::kMarginMaintenance, p.marginMaintenance);
  put_f64(h + o::kMarginHedged, p.marginHedged);
  put_f64(h + o::kMarginRatio, p.marginRatio);
  MIROK_TRY(put_ascii_slot(buffer, o::kMarginCurrency, p.marginCurrency));
  put_f64(h + o::kCommissionBase, p.commissionBase);
  put_i32(h + o::kCommissionType, p.commissionType);
  put_i32(h + o::kCompatibilityMarker, 1);
  put_i32(h + o::kFreezeLevel, p.freezeLevel);
  return buffer;
}

std::vector<FxtSegmentState> clone_segments(const std::vector<FxtSegmentState>& segments) {
  std::vector<FxtSegmentState> copies;
  copies.reserve(segments.size());
  for (const FxtSegmentState& s : segments) copies.push_back(clone_fxt_segment_state(s));
  return copies;
}

// Closes the current segment for good and opens the next one.
Status roll_fxt_segment(FxtWriter& writer) {
  // The header is written and the length synced while the file is still open; releasing it first
  // would leave the segment with a zeroed header.
  MIROK_TRY(rewrite_fxt_header(writer));
  writer.file = WorkFile();
  if (writer.segments.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return ConverterError::overflow("FXT segment index");
  }
  return open_fxt_segment(writer, static_cast<std::uint32_t>(writer.segments.size() + 1));
}

// The record's spread, with the checks of source_spread_points and apply_fxt_spread
// done inline; the functions themselves only run to produce an error.
inline Result<std::int32_t> record_spread(const FxtSpreadSettings& settings, std::int64_t bid,
                                          std::int64_t ask, std::uint64_t row) {
  std::int64_t diff = 0;
  // Fixed mode is no exception: a tick whose ask lies below its bid, or whose difference does not
  // fit 32 bits, fails before the mode is looked at.
  if (__builtin_sub_overflow(ask, bid, &diff) || diff < 0 || diff > kI32Max) {
    return source_spread_points(bid, ask, row);  // always an error here
  }
  const auto source = static_cast<std::int32_t>(diff);
  if (settings.fixed_points < 0 || settings.markup_points < 0) {
    return apply_fxt_spread(settings, source);
  }
  switch (settings.mode) {
    case FxtSpreadMode::SourceBidAsk:
      return source;
    case FxtSpreadMode::Fixed:
      return settings.fixed_points;
    case FxtSpreadMode::SourcePlusMarkup:
      break;
  }
  // Markup mode ends up here even when nothing is wrong, as the checked addition is done only in
  // apply_fxt_spread.
  return apply_fxt_spread(settings, source);
}

}  // namespace

// ---------------------------------------------------------------------------

FxtSegmentState clone_fxt_segment_state(const FxtSegmentState& state) { return state; }

// Turns a tick's own spread into the one stored in its record: with a source of 12 points, Fixed
// at 20 gives 20 and a markup of 3 gives 15. record_spread repeats these rules inline, so a change
// has to be made in both.
Result<std::int32_t> apply_fxt_spread(const FxtSpreadSettings& settings,
                                      std::int32_t source_spread) {
  MIROK_TRY(validate_fxt_spread_settings(settings));
  if (source_spread < 0) return ConverterError::argument("source spread must not be negative");
  switch (settings.mode) {
    case FxtSpreadMode::SourceBidAsk:
      return source_spread;
    case FxtSpreadMode::Fixed:
      return settings.fixed_points;
    case FxtSpreadMode::SourcePlusMarkup: {
      std::int32_t sum = 0;
      if (__builtin_add_overflow(source_spread, settings.markup_points, &sum)) {
        return ConverterError::overflow("FXT spread points");
      }
      return sum;
    }
  }
  return source_spread;
}

Status validate_fxt_spread_settings(const FxtSpreadSettings& settings) {
  if (settings.fixed_points < 0) {
    return ConverterError::argument("FXT fixed spread must not be negative");
  }
  if (settings.markup_points < 0) {
    return ConverterError::argument("FXT spread markup must not be negative");
  }
  return {};
}

// Copies `text` into a fixed slot without adding a terminator or clearing the rest, so `header`
// must be zeroed there beforehand. Text has to be at least one byte shorter than the slot, which
// leaves a zero to end it; empty text is accepted and writes nothing.
Status put_ascii_slot(std::span<unsigned char> header, std::size_t offset, std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 128; });
  if (!ascii || text.size() >= kFxtCodeSlotBytes) {
    return ConverterError::argument(fmt::format("ASCII field too long for {}-byte slot: {}",
                                                kFxtCodeSlotBytes, quote_text(text)));
  }
  // The offset is compared first because the sizes are unsigned: with an offset past the end the
  // subtraction would wrap to a huge number and pass.
  if (offset > header.size() || header.size() - offset < kFxtCodeSlotBytes) {
    return ConverterError::argument(fmt::format("ASCII slot at {} is outside the header", offset));
  }
  std::copy(text.begin(), text.end(), header.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

// Symbol EURUSD on M5 gives EURUSD5_0.fxt, or EURUSD5_0.seg-00002.fxt for the second segment under
// Split. Single and Error ignore the index, as neither ever opens a second segment.
std::string fxt_segment_final_name(std::string_view symbol, Timeframe timeframe,
                                   FxtOverflowPolicy policy, std::uint32_t segment_index) {
  if (policy == FxtOverflowPolicy::Split) {
    return fmt::format("{}{}_0.seg-{:05}.fxt", symbol, timeframe_minutes(timeframe), segment_index);
  }
  return fmt::format("{}{}_0.fxt", symbol, timeframe_minutes(timeframe));
}

std::string fxt_segment_work_name(Timeframe timeframe, std::uint32_t segment_index) {
  return fmt::format("fxt-{}-seg-{:05}.work", timeframe_name(timeframe), segment_index);
}

Result<FxtWriter> create_fxt_writer(const FxtWriterSettings& settings, Timeframe timeframe) {
  FxtWriter writer;
  writer.settings = settings;
  writer.timeframe = timeframe;
  // An empty scale is not an error yet; append_fxt_tick_values reports it once a tick gets that
  // far.
  writer.price_scale = checked_price_scale(settings.digits);
  MIROK_TRY(open_fxt_segment(writer, 1));
  return writer;
}

// Creates the work file, reserves its header and only then adds the state, so a failure leaves
// `writer.segments` as it was. The new state has no current bar, which makes its first tick start
// one even if the previous segment ended inside the same bar.
Status open_fxt_segment(FxtWriter& writer, std::uint32_t segment_index) {
  const FxtWriterSettings& s = writer.settings;
  std::filesystem::path final_path =
      s.output_dir /
      fxt_segment_final_name(s.symbol, writer.timeframe, s.overflow_policy, segment_index);
  std::filesystem::path work_path =
      s.work_dir / fxt_segment_work_name(writer.timeframe, segment_index);

  MIROK_TRY_ASSIGN(WorkFile file, create_work_file(final_path, work_path));
  file.write_behind();  // the largest output: its bytes are copied off the writer's lane
  // Zeros hold the place of the header, so that the first record lands at offset 728 and
  // rewrite_fxt_header can later write at offset 0 without moving anything.
  static constexpr FxtHeaderBuffer kPlaceholder{};
  MIROK_TRY(file.write(kPlaceholder.data(), kPlaceholder.size()));

  FxtSegmentState state;
  state.timeframe = writer.timeframe;
  state.segment_index = segment_index;
  state.final_path = std::move(final_path);
  state.work_path = std::move(work_path);
  writer.segments.push_back(std::move(state));
  writer.file = std::move(file);  // drops the previous segment's file, if still held
  return {};
}

// The size limit comes first and may roll the segment before the tick itself is checked, so a
// rejected tick can leave an empty new segment behind, which finish_fxt_writer removes. A tick
// that fails a check writes no record and is not counted.
Status append_fxt_tick_values(FxtWriter& writer, std::int64_t epoch_millis, std::int64_t bid_units,
                              std::int64_t ask_units, std::uint64_t source_row,
                              std::uint64_t valid_tick_index) {
  const FxtWriterSettings& settings = writer.settings;

  if (settings.overflow_policy != FxtOverflowPolicy::Single) {
    const FxtSegmentState& current = writer.segments.back();
    // With a limit of 840 bytes the second record gives exactly 840 and is taken; the third would
    // give 896, so it fails under Error or goes to a new segment.
    const std::uint64_t attempted = attempted_bytes(current.record_count);
    if (attempted > settings.limit_bytes) {
      // Rolling cannot help a segment that is over the limit before its first record: the next one
      // would start just as large.
      if (settings.overflow_policy == FxtOverflowPolicy::Error || current.record_count == 0) {
        return ConverterError::fxt_limit(current.final_path, attempted, settings.limit_bytes);
      }
      MIROK_TRY(roll_fxt_segment(writer));
    }
  }
  // Looked up again after the roll, because adding a segment may move the vector's elements and
  // leave older references dangling.
  FxtSegmentState& seg = writer.segments.back();

  const std::int64_t sec = floor_div_1000(epoch_millis);
  if (sec < kI32Min || sec > kI32Max) {
    return ConverterError::overflow(fmt::format("FXT tick time {}", sec));
  }
  const std::int64_t bar_time = bar_open_time(writer.timeframe, sec);
  MIROK_TRY_ASSIGN(const std::int32_t spread,
                   record_spread(settings.spread, bid_units, ask_units, source_row));

  // The bar after this tick; committed to the state only once the record is written.
  const bool same_bar = seg.current_bar_time && *seg.current_bar_time == bar_time;
  // These values suit a tick that opens a bar. Only the latest bar is remembered, so a tick that
  // goes back to an earlier bar starts a bar again and is counted as another one.
  std::int64_t open = bid_units;
  std::int64_t high = bid_units;
  std::int64_t low = bid_units;
  std::int32_t tick_volume = 1;
  if (same_bar) {
    if (seg.tick_volume == kI32Max) return ConverterError::overflow("FXT per-bar tick volume");
    open = seg.open_units;
    high = std::max(seg.high_units, bid_units);
    low = std::min(seg.low_units, bid_units);
    tick_volume = seg.tick_volume + 1;
  } else if (seg.bar_count == kFxtU64Max) {
    return ConverterError::overflow("FXT bar count");
  }

  // Dereferencing an empty scale would be undefined; 19 or more digits end here.
  if (!writer.price_scale) {
    return ConverterError::argument(fmt::format("digits too large: {}", settings.digits));
  }
  const std::int64_t scale = *writer.price_scale;
  // Bids of 110000, 110020 and 109990 in one bar at 5 digits make the third record open 1.1, high
  // 1.1002, low 1.0999, close 1.0999 and volume 3. The offsets must match decode_fxt_tick_record.
  unsigned char record[kFxtRecordBytes];
  put_i64(record, bar_time);
  put_f64(record + 8, units_to_price(open, scale));
  put_f64(record + 16, units_to_price(high, scale));
  put_f64(record + 24, units_to_price(low, scale));
  put_f64(record + 32, units_to_price(bid_units, scale));
  put_i32(record + 40, tick_volume);
  put_i32(record + 44, spread);
  put_i32(record + 48, static_cast<std::int32_t>(sec));
  put_i32(record + 52, kFxtRecordFlag);
  // The work file names its own path: the final path does not exist yet.
  MIROK_TRY(writer.file.write(record, sizeof record));

  if (!same_bar) {
    seg.current_bar_time = bar_time;
    ++seg.bar_count;
  }
  seg.open_units = open;
  seg.high_units = high;
  seg.low_units = low;
  seg.tick_volume = tick_volume;
  // Has to run before record_count goes up below: a count of 0 marks the first record, whose
  // second and spread later go into the header.
  if (seg.record_count == 0) {
    seg.first_tick_sec = sec;
    seg.first_tick_epoch_millis = epoch_millis;
    seg.first_valid_tick_index = valid_tick_index;
    seg.first_spread = spread;
  }
  seg.last_tick_sec = sec;
  seg.last_tick_epoch_millis = epoch_millis;
  seg.last_valid_tick_index = valid_tick_index;
  ++seg.record_count;
  return {};
}

Status append_fxt_tick(FxtWriter& writer, const ParsedTick& tick, std::uint64_t valid_tick_index) {
  return append_fxt_tick_values(writer, tick.timestamp, tick.bid, tick.ask, tick.source_row,
                                valid_tick_index);
}

// Brings the last segment's header up to date, syncs the file and returns copies of all states.
// Needs at least one segment, which create_fxt_writer and restore_fxt_writer both provide. The
// copies keep a checkpoint unchanged while the writer goes on updating the originals.
Result<std::vector<FxtSegmentState>> rewrite_fxt_header(FxtWriter& writer,
                                                        DeferredSyncs* deferred) {
  FxtSegmentState& seg = writer.segments.back();
  // An empty segment has no tick times to put in a header, so it keeps its zeroed one.
  if (seg.record_count > 0) {
    MIROK_TRY_ASSIGN(const FxtHeaderBuffer header,
                     build_fxt_header(writer.settings, writer.timeframe, seg));
    const std::string_view bytes(reinterpret_cast<const char*>(header.data()), header.size());
    MIROK_TRY(writer.file.write_at(0, bytes));
  }
  MIROK_TRY_ASSIGN(seg.work_len, sync_work_file(writer.file, deferred));
  return clone_segments(writer.segments);
}

// Does the same work as the start of a roll but keeps the file, so appending can continue
// afterwards. Earlier segments are only copied, as their headers and lengths were settled when
// they were rolled.
Result<FxtWriterCheckpoint> checkpoint_fxt_writer(FxtWriter& writer, DeferredSyncs* deferred) {
  MIROK_TRY_ASSIGN(std::vector<FxtSegmentState> segments, rewrite_fxt_header(writer, deferred));
  if (segments.empty()) return ConverterError::resume("empty FXT state");
  const Timeframe timeframe = segments.front().timeframe;
  return FxtWriterCheckpoint{timeframe, std::move(segments)};
}

// Rebuilds a writer from the first checkpoint of `timeframe`. Paths, lengths and the bar in
// progress come from the checkpoint, while digits, limit and spread rules come from `settings`;
// the stored units mean the same prices only if the digits match the earlier run.
Result<FxtWriter> restore_fxt_writer(const FxtWriterSettings& settings, Timeframe timeframe,
                                     std::span<const FxtWriterCheckpoint> checkpoints) {
  const auto found =
      std::find_if(checkpoints.begin(), checkpoints.end(),
                   [timeframe](const FxtWriterCheckpoint& c) { return c.timeframe == timeframe; });
  const std::string_view name = timeframe_name(timeframe);
  if (found == checkpoints.end()) {
    return ConverterError::resume(fmt::format("missing FXT state for {}", name));
  }
  if (found->segments.empty()) {
    return ConverterError::resume(fmt::format("missing FXT checkpoint state for {}", name));
  }
  std::vector<FxtSegmentState> segments = clone_segments(found->segments);
  // Every segment is checked before the first file is touched, so a mismatch leaves the files
  // uncut.
  for (const FxtSegmentState& seg : segments) {
    if (seg.timeframe != timeframe) {
      return ConverterError::resume(fmt::format("FXT checkpoint timeframe mismatch for {}", name));
    }
  }

  // Closed segments: cut back to the recorded length (records written after the
  // checkpoint are discarded) and closed again.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const FxtSegmentState& seg = segments[i];
    // Reopening cuts the file; `cut` closes it again at the end of the iteration.
    MIROK_TRY_ASSIGN(WorkFile cut,
                     reopen_work_file_at(seg.final_path, seg.work_path, seg.work_len));
  }
  // This segment may have grown since the checkpoint: with 896 bytes recorded (header and 3
  // records), a file of 1008 loses its last 2 records. Its header may describe more than remains
  // until rewrite_fxt_header runs again.
  const FxtSegmentState& last = segments.back();
  MIROK_TRY_ASSIGN(WorkFile file,
                   reopen_work_file_at(last.final_path, last.work_path, last.work_len));
  file.write_behind();

  FxtWriter writer;
  writer.settings = settings;
  writer.timeframe = timeframe;
  writer.price_scale = checked_price_scale(settings.digits);
  writer.segments = std::move(segments);
  writer.file = std::move(file);
  return writer;
}

// Consumes the writer and returns one output per segment that holds records, in segment order. A
// writer with no record at all is an error, not an empty list.
Result<std::vector<FinishedOutput>> finish_fxt_writer(FxtWriter&& writer, DeferredSyncs* deferred) {
  FxtWriter owned = std::move(writer);  // dropped on every path, its file with it
  const bool any_records = std::any_of(owned.segments.begin(), owned.segments.end(),
                                       [](const FxtSegmentState& s) { return s.record_count > 0; });
  if (!any_records) {
    return ConverterError::argument(
        fmt::format("no valid ticks for FXT {}", timeframe_name(owned.timeframe)));
  }
  MIROK_TRY(rewrite_fxt_header(owned, deferred));
  // Released before the loop, which may delete this very file when the last segment is empty.
  owned.file = WorkFile();

  std::vector<FinishedOutput> outputs;
  for (FxtSegmentState& seg : owned.segments) {
    // A roll followed by a rejected tick leaves such a segment. A failed removal is ignored, since
    // the segment is not handed on as an output.
    if (seg.record_count == 0) {
      std::error_code ignored;
      std::filesystem::remove(seg.work_path, ignored);
      continue;
    }
    FinishedOutput out;
    out.final_path = seg.final_path;
    out.work_path = seg.work_path;
    out.bytes = seg.work_len;
    out.state = std::make_shared<const FxtSegmentState>(std::move(seg));
    outputs.push_back(std::move(out));
  }
  return outputs;
}

// append_fxt_tick_values sets all four optional fields by the first record, so a segment written
// in one run passes; the checks matter for states read back from a checkpoint, where each may be
// absent.
Result<FxtSegmentSummary> summarize_fxt_segment(const FinishedOutput& output) {
  const FxtSegmentState* seg = output.state_as<FxtSegmentState>();
  if (seg == nullptr) {
    return ConverterError::argument(
        fmt::format("not an FXT segment: {}", path_display(output.final_path)));
  }
  if (!seg->first_tick_epoch_millis) {
    return ConverterError::resume("FXT segment missing first tick time");
  }
  if (!seg->last_tick_epoch_millis) {
    return ConverterError::resume("FXT segment missing last tick time");
  }
  if (!seg->first_valid_tick_index) {
    return ConverterError::resume("FXT segment missing first valid index");
  }
  if (!seg->last_valid_tick_index) {
    return ConverterError::resume("FXT segment missing last valid index");
  }
  FxtSegmentSummary summary;
  summary.segment_index = seg->segment_index;
  summary.final_path = output.final_path;
  summary.bytes = output.bytes;
  summary.record_count = seg->record_count;
  summary.bar_count = seg->bar_count;
  summary.first_tick_epoch_millis = *seg->first_tick_epoch_millis;
  summary.last_tick_epoch_millis = *seg->last_tick_epoch_millis;
  summary.first_valid_tick_index = *seg->first_valid_tick_index;
  summary.last_valid_tick_index = *seg->last_valid_tick_index;
  summary.timeframe = seg->timeframe;
  return summary;
}

// ---------------------------------------------------------------------------
// Checkpoint JSON

JsonValue fxt_segment_state_to_json(const FxtSegmentState& s) {
  JsonValue o = JsonValue::object();
  o.add("timeframe", timeframe_name(s.timeframe));
  o.add("segmentIndex", s.segment_index);
  o.add("finalPath", path_to_json(s.final_path));
  o.add("workPath", path_to_json(s.work_path));
  o.add("workLen", s.work_len);
  o.add("recordCount", s.record_count);
  o.add("barCount", s.bar_count);
  o.add("firstTickEpochMillis", optional_to_json(s.first_tick_epoch_millis));
  o.add("lastTickEpochMillis", optional_to_json(s.last_tick_epoch_millis));
  o.add("firstValidTickIndex", optional_to_json(s.first_valid_tick_index));
  o.add("lastValidTickIndex", optional_to_json(s.last_valid_tick_index));
  o.add("firstTickSec", optional_to_json(s.first_tick_sec));
  o.add("lastTickSec", optional_to_json(s.last_tick_sec));
  o.add("firstSpread", s.first_spread);
  o.add("currentBarTime", optional_to_json(s.current_bar_time));
  o.add("openUnits", s.open_units);
  o.add("highUnits", s.high_units);
  o.add("lowUnits", s.low_units);
  o.add("tickVolume", s.tick_volume);
  return o;
}

// Tick times, indices and the current bar are optional because a segment without records has none.
// On an error the partly filled `s` is dropped and never returned.
JsonResult<FxtSegmentState> fxt_segment_state_from_json(const JsonValue& value) {
  FxtSegmentState s;
  JsonStructReader r("FxtSegmentState");
  r.field("timeframe", json_assign(s.timeframe, timeframe_from_value))
      .field("segmentIndex", json_assign(s.segment_index, json_read_u32))
      .field("finalPath", json_assign(s.final_path, json_read_path))
      .field("workPath", json_assign(s.work_path, json_read_path))
      .field("workLen", json_assign(s.work_len, json_read_u64))
      .field("recordCount", json_assign(s.record_count, json_read_u64))
      .field("barCount", json_assign(s.bar_count, json_read_u64))
      .field("firstTickEpochMillis", json_assign_optional(s.first_tick_epoch_millis, json_read_i64))
      .field("lastTickEpochMillis", json_assign_optional(s.last_tick_epoch_millis, json_read_i64))
      .field("firstValidTickIndex", json_assign_optional(s.first_valid_tick_index, json_read_u64))
      .field("lastValidTickIndex", json_assign_optional(s.last_valid_tick_index, json_read_u64))
      .field("firstTickSec", json_assign_optional(s.first_tick_sec, json_read_i64))
      .field("lastTickSec", json_assign_optional(s.last_tick_sec, json_read_i64))
      .field("firstSpread", json_assign(s.first_spread, json_read_i32))
      .field("currentBarTime", json_assign_optional(s.current_bar_time, json_read_i64))
      .field("openUnits", json_assign(s.open_units, json_read_i64))
      .field("highUnits", json_assign(s.high_units, json_read_i64))
      .field("lowUnits", json_assign(s.low_units, json_read_i64))
      .field("tickVolume", json_assign(s.tick_volume, json_read_i32));
  auto read = r.read(value);
  if (!read) return std::move(read).error();
  return s;
}

// The timeframe is stored here and again in each segment; restore_fxt_writer finds the checkpoint
// by this one and requires the others to agree.
JsonValue fxt_writer_checkpoint_to_json(const FxtWriterCheckpoint& checkpoint) {
  JsonValue segments = JsonValue::array();
  for (const FxtSegmentState& s : checkpoint.segments) segments.push(fxt_segment_state_to_json(s));
  JsonValue o = JsonValue::object();
  o.add("timeframe", timeframe_name(checkpoint.timeframe));
  o.add("segments", std::move(segments));
  return o;
}

JsonResult<FxtWriterCheckpoint> fxt_writer_checkpoint_from_json(const JsonValue& value) {
  FxtWriterCheckpoint c;
  JsonStructReader r("FxtWriterCheckpoint");
  r.field("timeframe", json_assign(c.timeframe, timeframe_from_value))
      .field("segments", json_assign_list(c.segments, fxt_segment_state_from_json));
  auto read = r.read(value);
  if (!read) return std::move(read).error();
  return c;
}

// Reads back the layout written by append_fxt_tick_values. The spread at offset 44 and the flag at
// offset 52 are left out, so comparisons made on the result do not cover them.
FxtTickRecord decode_fxt_tick_record(std::span<const unsigned char, kFxtRecordBytes> record) {
  const unsigned char* r = record.data();
  FxtTickRecord out;
  out.bar_time = static_cast<std::int64_t>(get_u64(r));
  out.open = std::bit_cast<double>(get_u64(r + 8));
  out.high = std::bit_cast<double>(get_u64(r + 16));
  out.low = std::bit_cast<double>(get_u64(r + 24));
  out.close = std::bit_cast<double>(get_u64(r + 32));
  out.tick_volume = get_i32(r + 40);
  out.tick_sec = get_i32(r + 48);
  return out;
}

// Tells whether `record` fits the state `segment` was left in, as its last record does. The state
// keeps no close, so that is compared only when `bid_units` is given. A segment without records
// never matches, as its unset bar time equals no value.
bool fxt_record_matches_segment(const FxtTickRecord& record, const FxtSegmentState& segment,
                                std::uint32_t digits, std::optional<std::int64_t> bid_units) {
  const std::optional<std::int64_t> scale = checked_price_scale(digits);
  if (!scale) return false;
  // The same division the writer made, so equal units give the same doubles.
  const auto same = [&](double stored, std::int64_t units) {
    return std::bit_cast<std::uint64_t>(stored) ==
           std::bit_cast<std::uint64_t>(units_to_price(units, *scale));
  };
  return segment.current_bar_time == record.bar_time && same(record.open, segment.open_units) &&
         same(record.high, segment.high_units) && same(record.low, segment.low_units) &&
         segment.tick_volume == record.tick_volume && segment.last_tick_sec == record.tick_sec &&
         (!bid_units || same(record.close, *bid_units));
}

}  // namespace mirok::core
