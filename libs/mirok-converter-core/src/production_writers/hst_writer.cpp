/*
 * Folds completed one-minute bars into the bars of a single timeframe and writes each finished bar
 * to a work file as a fixed-size little-endian record. create_hst_writer or restore_hst_writer
 * yields the writer, fold_m1_bar_into_hst feeds it, and finish_hst_writer pushes out the last bar
 * and closes the file. The methods share the writer's state, whose pending bar lives only in
 * memory until write_hst_bar turns it into a record. A checkpoint therefore pairs the synced file
 * length with that pending bar, and a resumed run needs both.
 */
#include "production_writers/hst_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "mirok/core/json.h"
#include "production_writers/bar_fold.h"
#include "production_writers/bar_time.h"
#include "production_writers/fxt_writer.h"
#include "profile/fixed_point.h"

namespace mirok::core {
namespace {

// Held as unsigned so that the u64 volumes are compared with it without a sign conversion.
constexpr std::uint64_t kMaxI64 =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The fold and the two overflow errors below take their wording from here, so a volume overflow
// reads the same wherever it is found.
constexpr BarVolumeNames kHstVolumes{"HST tick volume", "HST real volume"};

// Emits the lowest byte first by shifting, so the result does not depend on the host's byte order
// or on the alignment of `out`. The number of bytes follows from the type of `value`: the i32 401
// (0x191) becomes 91 01 00 00.
template <class T>
void store_le(unsigned char* out, T value) noexcept {
  using U = std::make_unsigned_t<T>;
  auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<unsigned char>(bits & 0xFF);
    bits = static_cast<U>(bits >> 8);
  }
}

void store_f64(unsigned char* out, double value) noexcept {
  store_le(out, std::bit_cast<std::uint64_t>(value));
}

// Both sides become doubles before the division, which keeps the fraction: 108512 units at scale
// 100000 give 1.08512.
double units_to_f64(std::int64_t units, std::int64_t scale) noexcept {
  return static_cast<double>(units) / static_cast<double>(scale);
}

}  // namespace

std::string hst_final_name(std::string_view symbol, Timeframe timeframe) {
  return fmt::format("{}{}.hst", symbol, timeframe_minutes(timeframe));
}

std::string hst_work_name(Timeframe timeframe) {
  return fmt::format("hst-{}.work", timeframe_name(timeframe));
}

ConverterError hst_tick_volume_overflow() {
  return ConverterError::overflow(std::string(kHstVolumes.tick_volume));
}
ConverterError hst_real_volume_overflow() {
  return ConverterError::overflow(std::string(kHstVolumes.real_volume));
}

Result<HstWriter> create_hst_writer(const HstWriterSettings& settings, Timeframe timeframe) {
  HstWriter writer;
  writer.state.timeframe = timeframe;
  writer.state.final_path = settings.output_dir / hst_final_name(settings.symbol, timeframe);
  writer.state.work_path = settings.work_dir / hst_work_name(timeframe);
  MIROK_TRY_ASSIGN(writer.file, create_work_file(writer.state.final_path, writer.state.work_path));

  std::array<unsigned char, kHstHeaderBytes> header{};
  MIROK_TRY(put_ascii_slot(header, hst_offset::kSymbol, settings.symbol));
  // The header slot is an i32, so a larger count is refused before the cast below could change its
  // value.
  if (settings.digits > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return ConverterError::overflow("digits");
  }
  store_le(header.data() + hst_offset::kVersion, kHstVersion);
  std::memcpy(header.data() + hst_offset::kCopyright, kHstCopyright.data(), kHstCopyright.size());
  store_le(header.data() + hst_offset::kTimeframeMinutes, timeframe_minutes(timeframe));
  store_le(header.data() + hst_offset::kDigits, static_cast<std::int32_t>(settings.digits));
  // timesign and lastSync stay 0, as does the reserved tail.
  MIROK_TRY(writer.file.write(header.data(), header.size()));

  writer.digits = settings.digits;
  // A scale that does not fit is no error yet; price_scale stays none and write_hst_bar reports it
  // once a bar has to be written.
  if (auto scale = price_scale(settings.digits)) writer.price_scale = scale.value();
  writer.state.work_len = kHstHeaderBytes;
  return writer;
}

// Called by the fold when a new period begins and by finish_hst_writer for the last bar. With no
// pending bar it succeeds and writes nothing.
Status write_hst_bar(HstWriter& writer) {
  if (!writer.state.current) return {};
  const HstBarState bar = *writer.state.current;
  // Taken out of the state before the checks and the write, so after a failure the bar is no
  // longer pending and record_count has not moved.
  writer.state.current.reset();
  if (bar.tick_volume > kMaxI64) return hst_tick_volume_overflow();
  if (bar.real_volume > kMaxI64) return hst_real_volume_overflow();
  // Computes the scale again only to obtain the error that creation or restore passed over.
  if (!writer.price_scale) return price_scale(writer.digits).error();
  const std::int64_t scale = *writer.price_scale;

  // Left uninitialised because the stores below cover all 60 bytes: five 8-byte fields up to 40,
  // then 8, 4 and 8 more. Since store_le takes its width from the argument, changing a field's
  // type would change the layout.
  std::array<unsigned char, kHstRecordBytes> record;
  store_le(record.data() + 0, bar.time);
  store_f64(record.data() + 8, units_to_f64(bar.open_units, scale));
  store_f64(record.data() + 16, units_to_f64(bar.high_units, scale));
  store_f64(record.data() + 24, units_to_f64(bar.low_units, scale));
  store_f64(record.data() + 32, units_to_f64(bar.close_units, scale));
  store_le(record.data() + 40, static_cast<std::int64_t>(bar.tick_volume));
  store_le(record.data() + 48, bar.close_spread);
  store_le(record.data() + 52, static_cast<std::int64_t>(bar.real_volume));
  MIROK_TRY(writer.file.write(record.data(), record.size()));
  // Counted only after the write succeeded, which keeps the count in step with the records in the
  // file.
  writer.state.record_count += 1;
  return {};
}

// The minute's time is mapped to the open time of its bar in this timeframe, and that decides
// between merging and starting anew. The callback writes the old bar, so its errors can come back
// through the fold.
Status fold_m1_bar_into_hst(HstWriter& writer, const HstBarState& minute) {
  return fold_minute_into_bar(writer.state.current, minute,
                              bar_open_time(writer.state.timeframe, minute.time), kHstVolumes,
                              [&writer] { return write_hst_bar(writer); });
}

// The new length is stored before the state is copied, so the returned copy describes the file as
// of this sync. For example, 10 written bars give 148 + 600 = 748 bytes.
Result<HstWriterState> checkpoint_hst_writer(HstWriter& writer, DeferredSyncs* deferred) {
  MIROK_TRY_ASSIGN(writer.state.work_len, sync_work_file(writer.file, deferred));
  return writer.state;
}

// Paths, counts and the pending bar come from the saved state; only the digits are taken from the
// settings. The header is not written again, as it lies within the reopened length.
Result<HstWriter> restore_hst_writer(const HstWriterSettings& settings, Timeframe timeframe,
                                     std::span<const HstWriterState> states) {
  const auto found = std::find_if(states.begin(), states.end(), [&](const HstWriterState& s) {
    return s.timeframe == timeframe;
  });
  if (found == states.end()) {
    return ConverterError::resume(
        fmt::format("missing HST state for {}", timeframe_name(timeframe)));
  }
  HstWriter writer;
  writer.state = *found;
  MIROK_TRY_ASSIGN(writer.file,
                   reopen_work_file_at(found->final_path, found->work_path, found->work_len));
  writer.digits = settings.digits;
  if (auto scale = price_scale(settings.digits)) writer.price_scale = scale.value();
  return writer;
}

Result<FinishedOutput> finish_hst_writer(HstWriter&& writer_in, DeferredSyncs* deferred) {
  // Owned here so that every failure drops the writer (its work file is written out
  // once more and closed, failures ignored).
  HstWriter writer = std::move(writer_in);
  // No later minute arrives to push out the last bar, so it is written here. This must come before
  // the count check, or a run with a single bar would be refused as empty.
  MIROK_TRY(write_hst_bar(writer));
  if (writer.state.record_count == 0) {
    return ConverterError::argument(
        fmt::format("no valid bars for {}", path_display(writer.state.final_path)));
  }
  MIROK_TRY_ASSIGN(HstWriterState state, checkpoint_hst_writer(writer, deferred));
  writer.file = WorkFile();  // synced, or its flush noted in `deferred`
  FinishedOutput out;
  out.final_path = state.final_path;
  out.work_path = state.work_path;
  out.bytes = state.work_len;
  // The state is moved last because the paths and the length above are still read from it.
  out.state = std::make_shared<const HstWriterState>(std::move(state));
  return out;
}

JsonValue hst_writer_state_to_json(const HstWriterState& state) {
  JsonValue v = JsonValue::object();
  v.add("timeframe", timeframe_name(state.timeframe));
  v.add("finalPath", path_to_json(state.final_path));
  v.add("workPath", path_to_json(state.work_path));
  v.add("workLen", state.work_len);
  v.add("current", optional_hst_bar_to_json(state.current));
  v.add("recordCount", state.record_count);
  return v;
}

// The keys must match those of hst_writer_state_to_json. Only `current` is read as optional, since
// a writer may have no pending bar.
JsonResult<HstWriterState> hst_writer_state_from_json(const JsonValue& value) {
  HstWriterState state;
  JsonStructReader r("HstWriterState");
  r.field("timeframe", json_assign(state.timeframe, timeframe_from_value));
  r.field("finalPath", json_assign(state.final_path, json_read_path));
  r.field("workPath", json_assign(state.work_path, json_read_path));
  r.field("workLen", json_assign(state.work_len, json_read_u64));
  r.optional_field("current", json_assign(state.current, optional_hst_bar_from_json));
  r.field("recordCount", json_assign(state.record_count, json_read_u64));
  auto read = r.read(value);
  if (!read) return std::move(read).error();
  return state;
}

}  // namespace mirok::core
