// The MT5 tick CSV and M1 bar CSV writers: one line per tick or bar, built in the
// writer's reused line buffer and copied into the work file's buffer.
#include "production_writers/mt5_csv_writers.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "compiled_profile/compiled_profile.h"
#include "mirok/core/json.h"
#include "mirok/core/timeframe.h"
#include "mt5_csv/mt5_calendar.h"
#include "mt5_csv/mt5_digits.h"
#include "production_writers/bar_fold.h"

namespace mirok::core {
namespace {

// The record counters stop here: an append checks for this value before it writes, so a count
// can't wrap to 0 and make a full file look empty to finish_writer.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// These texts go into the fold and into the two overflow error functions below, so an overflow met
// elsewhere reads the same as one met while folding.
constexpr BarVolumeNames kMt5BarVolumes{"MT5 bar tick volume", "MT5 bar real volume"};

// A scale that did not come from mt5_price_scale cannot format a price.
inline Status check_scale(std::int64_t scale) {
  if (scale <= 0) [[unlikely]]
    return ConverterError::overflow("MT5 price scale");
  return {};
}

// The first time is set once and then kept, including across a checkpoint, since a restored state
// already holds it. The last time is overwritten by each line. Call it only after the line has
// been written.
template <class State>
void note_line_time(State& state, std::int64_t epoch_millis) noexcept {
  if (!state.first_epoch_millis) state.first_epoch_millis = epoch_millis;
  state.last_epoch_millis = epoch_millis;
}

// Shared by both writers. The scale is worked out before the work file is created, so a digit
// count that is out of range fails without touching the disk. Counts, times and date cache start
// at their defaults.
template <class Writer>
Result<Writer> new_writer(const std::filesystem::path& final_path,
                          const std::filesystem::path& work_path, std::uint32_t digits) {
  MIROK_TRY_ASSIGN(const std::int64_t scale, mt5_price_scale(digits));
  Writer writer;
  writer.state.final_path = final_path;
  writer.state.work_path = work_path;
  writer.digits = digits;
  writer.price_scale = scale;
  MIROK_TRY_ASSIGN(writer.file, create_work_file(final_path, work_path));
  writer.file.write_behind();  // large text outputs: their bytes are copied off the lane
  return writer;
}

// Resumes from a checkpoint. The digits are not part of the state, so the caller must pass the
// same value as at creation, or the prices after the resume are formatted differently from those
// before it. The date cache starts empty and is filled by the first line.
template <class Writer, class State>
Result<Writer> reopened_writer(const State& state, std::uint32_t digits) {
  MIROK_TRY_ASSIGN(const std::int64_t scale, mt5_price_scale(digits));
  Writer writer;
  writer.state = state;
  writer.digits = digits;
  writer.price_scale = scale;
  MIROK_TRY_ASSIGN(writer.file,
                   reopen_work_file_at(state.final_path, state.work_path, state.work_len));
  // The reopened file is a new WorkFile, so the mode that new_writer sets has to be set again
  // here.
  writer.file.write_behind();
  return writer;
}

// The only place where work_len moves after creation. Between syncs it lags behind the lines
// already appended, while record_count does not, so the two agree only right after this call.
template <class Writer>
Status sync_writer(Writer& writer, DeferredSyncs* deferred = nullptr) {
  MIROK_TRY_ASSIGN(writer.state.work_len, sync_work_file(writer.file, deferred));
  return {};
}

// Closes the output in a fixed order: refuse an empty file, sync, close, then describe the result.
// A bar writer must have written its pending bar before this, because a bar still waiting is not
// in record_count.
template <class Writer>
Result<FinishedOutput> finish_writer(Writer& writer, std::string_view no_records,
                                     std::string_view format_name,
                                     std::optional<Timeframe> timeframe, DeferredSyncs* deferred) {
  if (writer.state.record_count == 0) return ConverterError::argument(std::string(no_records));
  MIROK_TRY(sync_writer(writer, deferred));
  writer.file = WorkFile();  // synced, or its flush noted in `deferred`
  FinishedOutput out;
  out.final_path = writer.state.final_path;
  out.work_path = writer.state.work_path;
  out.bytes = writer.state.work_len;
  out.mt5_csv = Mt5CsvFacts{format_name, writer.state.record_count, timeframe};
  using State = std::remove_cvref_t<decltype(writer.state)>;
  // Moved last, because the paths, length and count above are read from the same state. After this
  // the writer's state must not be used.
  out.state = std::make_shared<const State>(std::move(writer.state));
  return out;
}

template <class State>
void add_common_members(JsonValue& v, const State& state) {
  v.add("finalPath", path_to_json(state.final_path));
  v.add("workPath", path_to_json(state.work_path));
  v.add("workLen", state.work_len);
  v.add("recordCount", state.record_count);
  v.add("firstEpochMillis", optional_to_json(state.first_epoch_millis));
  v.add("lastEpochMillis", optional_to_json(state.last_epoch_millis));
}

// The field functions hold references into `state`, so it must stay alive and in place until the
// caller has run r.read.
template <class State>
void read_common_members(JsonStructReader& r, State& state) {
  r.field("finalPath", json_assign(state.final_path, json_read_path));
  r.field("workPath", json_assign(state.work_path, json_read_path));
  r.field("workLen", json_assign(state.work_len, json_read_u64));
  r.field("recordCount", json_assign(state.record_count, json_read_u64));
  // Both times are absent until a first line exists, so null or a missing key is accepted here,
  // while the four fields above are required.
  r.optional_field("firstEpochMillis",
                   json_assign_optional(state.first_epoch_millis, json_read_i64));
  r.optional_field("lastEpochMillis", json_assign_optional(state.last_epoch_millis, json_read_i64));
}

}  // namespace

std::string mt5_tick_csv_final_name(std::string_view symbol) {
  return fmt::format("{}-MT5-Ticks.csv", symbol);
}

std::string mt5_bar_csv_final_name(std::string_view symbol) {
  return fmt::format("{}-MT5-M1.csv", symbol);
}

ConverterError mt5_bar_tick_volume_overflow() {
  return ConverterError::overflow(std::string(kMt5BarVolumes.tick_volume));
}
ConverterError mt5_bar_real_volume_overflow() {
  return ConverterError::overflow(std::string(kMt5BarVolumes.real_volume));
}

Result<Mt5TickCsvWriter> create_mt5_tick_csv_writer(const std::filesystem::path& final_path,
                                                    const std::filesystem::path& work_path,
                                                    std::uint32_t digits) {
  return new_writer<Mt5TickCsvWriter>(final_path, work_path, digits);
}

Result<Mt5BarCsvWriter> create_mt5_bar_csv_writer(const std::filesystem::path& final_path,
                                                  const std::filesystem::path& work_path,
                                                  std::uint32_t digits) {
  return new_writer<Mt5BarCsvWriter>(final_path, work_path, digits);
}

Result<Mt5TickCsvWriter> restore_mt5_tick_csv_writer(const Mt5TickCsvState& state,
                                                     std::uint32_t digits) {
  return reopened_writer<Mt5TickCsvWriter>(state, digits);
}

Result<Mt5BarCsvWriter> restore_mt5_bar_csv_writer(const Mt5BarCsvState& state,
                                                   std::uint32_t digits) {
  return reopened_writer<Mt5BarCsvWriter>(state, digits);
}

// Builds one line as date, space, time with milliseconds, bid, ask. For 90061001 ms the day is 1
// and 3661001 ms remain, which gives 01:01:01.001.
Status append_mt5_tick_values(Mt5TickCsvWriter& writer, std::int64_t epoch_millis,
                              std::int64_t bid_units, std::int64_t ask_units) {
  Mt5DateCache& cache = writer.date_cache;
  // Floor division keeps times before 1970 right: -1 ms falls on day -1 with 86399999 ms left, so
  // 23:59:59.999. Plain division would give day 0 and a negative remainder.
  const std::int64_t day = floor_div(epoch_millis, kMillisPerDay);
  // The date text is rebuilt only when the day changes, so a run of ticks within one day reuses
  // the same ten bytes.
  if (!cache.present || cache.day != day) [[unlikely]] {
    MIROK_TRY(refresh_mt5_date_cache(cache, day));
  }
  MIROK_TRY(check_scale(writer.price_scale));
  char* const begin = writer.line.bytes.data();
  char* out = begin;
  std::memcpy(out, cache.bytes.data(), 10);
  out += 10;
  *out++ = ' ';
  const auto millis_of_day = static_cast<std::uint64_t>(epoch_millis - day * kMillisPerDay);
  const auto second_of_day = static_cast<unsigned>(millis_of_day / 1000);
  out = mt5_digits::put_two(out, second_of_day / 3600);
  *out++ = ':';
  out = mt5_digits::put_two(out, second_of_day % 3600 / 60);
  *out++ = ':';
  out = mt5_digits::put_two(out, second_of_day % 60);
  *out++ = '.';
  out = mt5_digits::put_three(out, static_cast<unsigned>(millis_of_day % 1000));
  *out++ = ',';
  out = mt5_digits::put_price(out, bid_units, writer.digits);
  *out++ = ',';
  out = mt5_digits::put_price(out, ask_units, writer.digits);
  *out++ = '\n';
  writer.line.size = static_cast<std::size_t>(out - begin);
  // Counted before the write so that a line in the file is always a counted line.
  if (writer.state.record_count == kMaxU64) [[unlikely]] {
    return ConverterError::overflow("MT5 tick CSV record count");
  }
  MIROK_TRY(writer.file.write(writer.line.view()));
  // State moves only after the write has succeeded, so a failed line changes neither the count nor
  // the times.
  writer.state.record_count += 1;
  note_line_time(writer.state, epoch_millis);
  return {};
}

Status append_mt5_tick_line(Mt5TickCsvWriter& writer, const ParsedTick& tick) {
  return append_mt5_tick_values(writer, tick.timestamp, tick.bid, tick.ask);
}

// Turns the waiting bar into a line; with none waiting it succeeds and does nothing, so it can be
// called at any time.
Status write_mt5_bar_line(Mt5BarCsvWriter& writer) {
  if (!writer.state.current) return {};
  const Mt5BarState bar = *writer.state.current;
  // Cleared before any step that can fail, so after an error the bar is no longer pending and a
  // second call does not write it.
  writer.state.current.reset();
  std::int64_t millis = 0;
  // Bar times are in seconds, but the day lookup and the recorded line times work in milliseconds.
  if (__builtin_mul_overflow(bar.time, std::int64_t{1000}, &millis)) {
    return ConverterError::overflow("MT5 bar timestamp");
  }
  Mt5DateCache& cache = writer.date_cache;
  const std::int64_t day = floor_div(millis, kMillisPerDay);
  if (!cache.present || cache.day != day) MIROK_TRY(refresh_mt5_date_cache(cache, day));
  MIROK_TRY(check_scale(writer.price_scale));
  char* const begin = writer.line.bytes.data();
  char* out = begin;
  std::memcpy(out, cache.bytes.data(), 10);
  out += 10;
  *out++ = ',';
  // The floored remainder is never negative: an open time of -60 gives 86340, so 23:59 on the day
  // before. Seconds are left out because a bar opens on a full minute.
  const auto second_of_day = static_cast<unsigned>(floor_mod(bar.time, 86400));
  out = mt5_digits::put_two(out, second_of_day / 3600);
  *out++ = ':';
  out = mt5_digits::put_two(out, second_of_day % 3600 / 60);
  // The column order is open, high, low, close, each after its own comma.
  for (const std::int64_t price :
       {bar.open_units, bar.high_units, bar.low_units, bar.close_units}) {
    *out++ = ',';
    out = mt5_digits::put_price(out, price, writer.digits);
  }
  *out++ = ',';
  out = mt5_digits::put_unsigned(out, bar.tick_volume, 0);
  *out++ = ',';
  out = mt5_digits::put_unsigned(out, bar.real_volume, 0);
  *out++ = ',';
  out = mt5_digits::put_signed(out, bar.close_spread);
  *out++ = '\n';
  writer.line.size = static_cast<std::size_t>(out - begin);
  if (writer.state.record_count == kMaxU64) {
    return ConverterError::overflow("MT5 bar CSV record count");
  }
  MIROK_TRY(writer.file.write(writer.line.view()));
  writer.state.record_count += 1;
  // Records the bar's open time, not the time of its last tick.
  note_line_time(writer.state, millis);
  return {};
}

// The minute's own time serves as the bar's open time. The fold calls the lambda to write out the
// pending bar when a different minute arrives, so the file runs one bar behind the input and the
// last bar needs finish_mt5_bar_csv.
Status fold_m1_bar_into_mt5(Mt5BarCsvWriter& writer, const HstBarState& minute) {
  // Every minute is a bar of its own: a pending bar is only extended by a repeat of its
  // minute.
  return fold_minute_into_bar(writer.state.current, minute, minute.time, kMt5BarVolumes,
                              [&writer] { return write_mt5_bar_line(writer); });
}

Result<Mt5TickCsvState> checkpoint_mt5_tick_csv(Mt5TickCsvWriter& writer, DeferredSyncs* deferred) {
  MIROK_TRY(sync_writer(writer, deferred));
  return writer.state;
}

// The pending bar is not written here. It travels in the returned state's `current`, so a restored
// writer can still merge a repeat of that minute.
Result<Mt5BarCsvState> checkpoint_mt5_bar_csv(Mt5BarCsvWriter& writer, DeferredSyncs* deferred) {
  MIROK_TRY(sync_writer(writer, deferred));
  return writer.state;
}

Result<FinishedOutput> finish_mt5_tick_csv(Mt5TickCsvWriter&& writer_in, DeferredSyncs* deferred) {
  // Owned here so that a failure drops the writer.
  Mt5TickCsvWriter writer = std::move(writer_in);
  return finish_writer(writer, "MT5 tick CSV has no records", kMt5TickCsvFormatName, std::nullopt,
                       deferred);
}

// The pending bar is written before the empty check, so a run with a single minute ends with one
// record instead of the "no bars" error.
Result<FinishedOutput> finish_mt5_bar_csv(Mt5BarCsvWriter&& writer_in, DeferredSyncs* deferred) {
  Mt5BarCsvWriter writer = std::move(writer_in);
  MIROK_TRY(write_mt5_bar_line(writer));
  return finish_writer(writer, "MT5 M1 CSV has no bars", kMt5BarCsvFormatName, Timeframe::M1,
                       deferred);
}

JsonValue mt5_tick_csv_state_to_json(const Mt5TickCsvState& state) {
  JsonValue v = JsonValue::object();
  add_common_members(v, state);
  return v;
}

// The state is filled field by field, but a failed read returns only the error, so a partly filled
// state never reaches the caller.
JsonResult<Mt5TickCsvState> mt5_tick_csv_state_from_json(const JsonValue& value) {
  Mt5TickCsvState state;
  JsonStructReader r("Mt5TickCsvState");
  read_common_members(r, state);
  auto read = r.read(value);
  if (!read) return std::move(read).error();
  return state;
}

JsonValue mt5_bar_csv_state_to_json(const Mt5BarCsvState& state) {
  JsonValue v = JsonValue::object();
  add_common_members(v, state);
  v.add("current", optional_hst_bar_to_json(state.current));
  return v;
}

JsonResult<Mt5BarCsvState> mt5_bar_csv_state_from_json(const JsonValue& value) {
  Mt5BarCsvState state;
  JsonStructReader r("Mt5BarCsvState");
  read_common_members(r, state);
  // Uses plain json_assign because optional_hst_bar_from_json already returns an optional, so its
  // result is stored whole.
  r.optional_field("current", json_assign(state.current, optional_hst_bar_from_json));
  auto read = r.read(value);
  if (!read) return std::move(read).error();
  return state;
}

}  // namespace mirok::core
