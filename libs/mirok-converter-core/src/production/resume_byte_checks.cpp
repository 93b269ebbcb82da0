// What a checkpoint takes from the bytes it names: its counters against its writers',
// each FXT bar in progress against its last record, and the input record before its
// offset against the tick or rejected row it took last.
#include "production/resume_internal.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/saturating.h"
#include "mirok/core/platform.h"
#include "production_writers/minute_bars.h"
#include "work_area/record_before_offset.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// Bytes [offset, offset + length) of a file: the work file, else (a finalizing
// checkpoint's output already published) the final one.
Result<std::string> read_output_range(const fs::path& work_path, const fs::path& final_path,
                                      std::uint64_t offset, std::size_t length) {
  const fs::path& path = regular_file_length(work_path) ? work_path : final_path;
  MIROK_TRY_ASSIGN(const platform::UniqueFd fd,
                   platform::open_regular_for_reading(path, IoError::custom("not a regular file")));
  std::string bytes(length, '\0');
  MIROK_TRY(platform::read_exact_at(
      fd.get(), std::as_writable_bytes(std::span(bytes.data(), bytes.size())), offset, path));
  return bytes;
}

ConverterError refused_checkpoint(std::string_view what) {
  return ConverterError::resume(fmt::format("{}; refusing resume", what));
}

// The counts every checkpoint the run writes keeps in step.
bool checkpoint_counts_agree(const JobCheckpoint& c) {
  const bool ticks = c.valid_ticks != 0;
  bool agree = c.first_tick_epoch_millis.has_value() == ticks &&
               c.last_tick_epoch_millis.has_value() == ticks &&
               c.previous_timestamp == c.last_tick_epoch_millis &&
               (!ticks || *c.first_tick_epoch_millis <= *c.last_tick_epoch_millis) &&
               (c.reject ? c.reject->record_count == c.skipped_rows : c.skipped_rows == 0);
  for (const FxtWriterCheckpoint& writer : c.fxt) {
    std::uint64_t records = 0;
    const FxtSegmentState* latest = nullptr;
    for (const FxtSegmentState& segment : writer.segments) {
      agree = agree && add_checked(records, segment.record_count);
      if (segment.record_count != 0) latest = &segment;
    }
    agree = agree && records == c.valid_ticks &&
            (latest == nullptr || (latest->last_valid_tick_index == c.valid_ticks &&
                                   latest->last_tick_epoch_millis == c.last_tick_epoch_millis));
  }
  if (const auto& tick = c.mt5_tick) {
    agree = agree && tick->record_count == c.valid_ticks &&
            tick->last_epoch_millis == c.last_tick_epoch_millis;
  }
  return agree;
}

// The last tick record of every FXT writer's current segment, by writer.
Result<std::vector<std::optional<FxtTickRecord>>> last_fxt_records(const JobCheckpoint& c) {
  std::vector<std::optional<FxtTickRecord>> records;
  for (const FxtWriterCheckpoint& writer : c.fxt) {
    const FxtSegmentState& segment = writer.segments.back();
    if (segment.record_count == 0) {
      const bool empty = !segment.current_bar_time && segment.open_units == 0 &&
                         segment.high_units == 0 && segment.low_units == 0 &&
                         segment.tick_volume == 0;
      if (!empty) {
        return refused_checkpoint(
            fmt::format("checkpoint FXT bar in progress does not match its work file: {}",
                        path_display(segment.work_path)));
      }
      records.emplace_back();
      continue;
    }
    MIROK_TRY_ASSIGN(const std::string bytes,
                     read_output_range(segment.work_path, segment.final_path,
                                       segment.work_len - kFxtRecordBytes, kFxtRecordBytes));
    records.emplace_back(decode_fxt_tick_record(std::span<const unsigned char, kFxtRecordBytes>(
        reinterpret_cast<const unsigned char*>(bytes.data()), kFxtRecordBytes)));
  }
  return records;
}

// Whether `record` is the tick the checkpoint took last: its timestamp, and its bid where
// the FXT records or the minute bar in progress hold it.
bool is_last_tick(const JobCheckpoint& c, const ResumeContext& context,
                  const std::vector<std::optional<FxtTickRecord>>& fxt, CompiledProfile& compiled,
                  const CsvByteRecord& record) {
  const RecordOutcome outcome = convert_record(compiled, record, RecordPosition{});
  const ParsedTick* tick = std::get_if<ParsedTick>(&outcome);
  if (tick == nullptr || c.last_tick_epoch_millis != tick->timestamp) return false;
  for (std::size_t i = 0; i < fxt.size(); ++i) {
    if (!fxt[i] || !fxt_record_matches_segment(*fxt[i], c.fxt[i].segments.back(),
                                               context.request.digits, tick->bid)) {
      return false;
    }
  }
  if (c.shared_m1 && c.shared_m1->current) {
    const Mt5BarState& minute = *c.shared_m1->current;
    if (minute.time == minute_open_time(tick->timestamp) &&
        (minute.close_units != tick->bid || minute.close_spread != tick->ask - tick->bid)) {
      return false;
    }
  }
  return true;
}

// Whether `raw` is the row the reject work file ends with, as source row `row`.
bool is_last_reject(std::string_view reject_tail, std::uint64_t row, std::string_view raw) {
  const std::string line_end = "," + quote_reject_field(raw) + "\n";
  if (!reject_tail.ends_with(line_end)) return false;
  const std::string row_start = fmt::format("\n{},", row);
  return reject_tail.substr(0, reject_tail.size() - line_end.size()).rfind(row_start) !=
         std::string_view::npos;
}

// The longest stretch before the offset searched for the record taken last, and the
// most line starts in it tried: a tick record spans one line, or a few when a quoted
// field holds line breaks.
constexpr std::uint64_t kLastRecordSearchBytes = kInputHeaderRecordLimit;
constexpr std::uint64_t kLastRecordLineStarts = 64;

Status check_last_record(const JobCheckpoint& c, const ResumeContext& context,
                         const std::vector<std::optional<FxtTickRecord>>& fxt) {
  const std::uint64_t offset = c.next_input_byte;
  const std::uint64_t start = context.data_start_byte;
  const ConverterError off = refused_checkpoint(
      fmt::format("checkpoint input offset {} does not follow the record it took last", offset));
  if (c.valid_ticks == 0 && c.skipped_rows == 0) {
    if (offset != start) return off;
    return {};
  }
  if (offset <= start || c.next_source_row < 3) return off;
  std::string reject_tail;
  if (const auto& reject = c.reject; reject && reject->record_count != 0) {
    const std::uint64_t header = kRejectCsvHeader.size() - 1;  // keeps the header's line end
    if (reject->work_len <= header) return off;
    const std::uint64_t length =
        std::min<std::uint64_t>(reject->work_len - header, kLastRecordSearchBytes * 2 + 64);
    MIROK_TRY_ASSIGN(reject_tail, read_output_range(reject->work_path, reject->final_path,
                                                    reject->work_len - length, length));
  }
  MIROK_TRY_ASSIGN(
      CompiledProfile compiled,
      compile_csv_profile_for_thread(context.profile, context.columns, context.request.digits));
  RecordBeforeOffset where;
  where.input = context.request.input;
  where.data_start = start;
  where.offset = offset;
  where.delimiter = context.profile.delimiter.empty() ? ',' : context.profile.delimiter[0];
  where.longest = kLastRecordSearchBytes;
  where.line_starts = kLastRecordLineStarts;
  // The end of the input: blank lines after the last record were read with it.
  where.blank_tail = offset == context.input_identity.bytes;
  MIROK_TRY_ASSIGN(const std::optional<std::uint64_t> found,
                   find_record_before_offset(where, [&](const CsvByteRecord& record) {
                     return is_last_reject(reject_tail, c.next_source_row - 1,
                                           reject_row_text(record, context.profile)) ||
                            is_last_tick(c, context, fxt, compiled, record);
                   }));
  if (found) return {};
  return off;
}

}  // namespace

Status check_checkpoint_against_bytes(const JobCheckpoint& checkpoint,
                                      const ResumeContext& context) {
  if (!checkpoint_counts_agree(checkpoint)) {
    return refused_checkpoint("checkpoint counters do not add up");
  }
  MIROK_TRY_ASSIGN(const std::vector<std::optional<FxtTickRecord>> fxt,
                   last_fxt_records(checkpoint));
  for (std::size_t i = 0; i < fxt.size(); ++i) {
    const FxtSegmentState& segment = checkpoint.fxt[i].segments.back();
    if (fxt[i] && !fxt_record_matches_segment(*fxt[i], segment, context.request.digits, {})) {
      return refused_checkpoint(
          fmt::format("checkpoint FXT bar in progress does not match its work file: {}",
                      path_display(segment.work_path)));
    }
  }
  return check_last_record(checkpoint, context, fxt);
}

}  // namespace mirok::core
