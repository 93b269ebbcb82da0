/*
 * Decides whether an interrupted job may continue from a checkpoint on disk, and rebuilds its
 * writers when it may. A candidate is compared first with the current request and the paths that
 * request would produce, then with the lengths of the files it names, and last with their bytes:
 * the tail of each FXT segment in progress and the input record just before the saved offset. The
 * current checkpoint is tried before the previous one, and when both fail the refusal carries both
 * reasons. Separate functions then copy already published outputs back to their work names and
 * restore the writers from the accepted state.
 */
#include "mirok/core/resume.h"
#include "production/resume_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/saturating.h"
#include "mirok/core/csv_profile.h"
#include "mirok/core/platform.h"
#include "production/checkpoint_writing_internal.h"
#include "production/job_work_area.h"
#include "production_writers/minute_bars.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// The length of `path` when it names a regular file (links followed).
std::optional<std::uint64_t> regular_file_length(const fs::path& path) {
  // Any stat failure gives the same empty result as a missing file, and so does a directory at
  // that name, so callers can only report the file as absent.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// A dangling link counts as absent because stat follows it; checkpoint_path_key then sets the
// link's own name aside as a missing component.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

ConverterError cannot_resolve(const fs::path& path) {
  return ConverterError::resume(
      fmt::format("cannot resolve checkpoint path: {}", path_display(path)));
}

// A set of timeframes; nullopt when one occurs twice.
template <class Range, class TimeframeOf>
std::optional<std::uint32_t> timeframe_set(const Range& items, TimeframeOf timeframe_of) {
  // Each timeframe takes the bit at its enum value, so those values must stay below 32 for the
  // shift to be defined. An item whose bit is already set is the duplicate that ends the scan.
  std::uint32_t set = 0;
  for (const auto& item : items) {
    const std::uint32_t bit = 1u << static_cast<unsigned>(timeframe_of(item));
    if ((set & bit) != 0) return std::nullopt;
    set |= bit;
  }
  return set;
}

// A timeframe listed twice in the request folds into one bit here, unlike in timeframe_set, so
// only a duplicate in the checkpoint causes a refusal.
std::uint32_t requested_set(const std::vector<Timeframe>& timeframes) {
  std::uint32_t set = 0;
  for (Timeframe tf : timeframes) set |= 1u << static_cast<unsigned>(tf);
  return set;
}

// `header` + `record` * count, with the messages of the format named by `format`.
Status check_record_length(std::string_view format, const fs::path& work_path,
                           std::uint64_t work_len, std::uint64_t header, std::uint64_t record,
                           std::uint64_t record_count) {
  // Dividing the maximum instead of multiplying first keeps the test itself from overflowing;
  // `record` must not be zero.
  if (record_count > std::numeric_limits<std::uint64_t>::max() / record) {
    return ConverterError::resume(fmt::format("{} checkpoint record length overflow", format));
  }
  const std::uint64_t records = record * record_count;
  if (records > std::numeric_limits<std::uint64_t>::max() - header) {
    return ConverterError::resume(fmt::format("{} checkpoint length overflow", format));
  }
  // With a header of 100 bytes and records of 10, a count of 3 expects exactly 130. This compares
  // two recorded numbers only; the file on disk is measured later by check_work_file_length.
  const std::uint64_t expected = header + records;
  if (work_len != expected) {
    return ConverterError::resume(
        fmt::format("{} checkpoint length does not match record count: {} ({} != {})", format,
                    path_display(work_path), work_len, expected));
  }
  return {};
}

Status check_fxt_state(const FxtWriterCheckpoint& state, const ResumeContext& context) {
  const Timeframe tf = state.timeframe;
  const std::string_view name = timeframe_name(tf);
  const FxtOverflowPolicy policy = context.options.fxt_overflow_policy;
  // Later steps call segments.back() without asking again, so an empty list has to be refused
  // here.
  if (state.segments.empty()) {
    return ConverterError::resume(fmt::format("missing FXT segments for {}", name));
  }
  if (policy != FxtOverflowPolicy::Split && state.segments.size() != 1) {
    return ConverterError::resume(fmt::format("non-split FXT checkpoint has {} segments for {}",
                                              state.segments.size(), name));
  }
  for (std::size_t i = 0; i < state.segments.size(); ++i) {
    const FxtSegmentState& segment = state.segments[i];
    if (i + 1 > std::numeric_limits<std::uint32_t>::max()) {
      return ConverterError::overflow("FXT segment index");
    }
    // Segment numbers start at 1 and have no gaps: the entry at index 0 must carry segment_index
    // 1, the next one 2. The same number goes into the expected file names below.
    const auto position = static_cast<std::uint32_t>(i + 1);
    if (segment.timeframe != tf || segment.segment_index != position) {
      return ConverterError::resume(
          fmt::format("FXT segment sequence mismatch for {} at position {}", name, position));
    }
    // The expected name is built from the request and the position, never from the checkpoint, so
    // a recorded path can only confirm what this job would write anyway.
    MIROK_TRY(check_checkpoint_path(
        "FXT final", segment.final_path,
        context.dirs.fxt_dir /
            fxt_segment_final_name(context.request.symbol, tf, policy, position)));
    MIROK_TRY(check_checkpoint_path("FXT work", segment.work_path,
                                    context.work_dir / fxt_segment_work_name(tf, position)));
    MIROK_TRY(check_record_length("FXT", segment.work_path, segment.work_len, kFxtHeaderBytes,
                                  kFxtRecordBytes, segment.record_count));
  }
  return {};
}

Status check_hst_state(const HstWriterState& state, const ResumeContext& context) {
  MIROK_TRY(check_checkpoint_path(
      "HST final", state.final_path,
      context.dirs.hst_dir / hst_final_name(context.request.symbol, state.timeframe)));
  MIROK_TRY(check_checkpoint_path("HST work", state.work_path,
                                  context.work_dir / hst_work_name(state.timeframe)));
  return check_record_length("HST", state.work_path, state.work_len, kHstHeaderBytes,
                             kHstRecordBytes, state.record_count);
}

// Every comparison after the file was read, in order; the first failure ends them.
Status check_checkpoint_against(const JobCheckpoint& checkpoint, const ResumeContext& context) {
  const ConversionRequest& request = context.request;
  // The identity comparisons come first because everything after them reads the checkpoint in
  // terms of this request, input and profile, and would mean little for another job.
  if (checkpoint.job_id != context.job_id) {
    return ConverterError::resume("checkpoint job id mismatch");
  }
  if (checkpoint.request_fingerprint != context.request_fingerprint) {
    return ConverterError::resume("request fingerprint changed; refusing resume");
  }
  if (!input_identity_eq(checkpoint.input_identity, context.input_identity)) {
    return ConverterError::resume("input file identity changed; refusing resume");
  }
  if (checkpoint.profile_sha256 != context.profile_sha256) {
    return ConverterError::resume("CSV Profile changed; refusing resume");
  }
  const std::uint64_t input_size = context.input_identity.bytes;
  // Both ends are allowed: the first data byte means that no record was taken yet, the input size
  // that all of it was read. The upper bound also keeps check_last_record from reading past the
  // recorded end of the input.
  if (checkpoint.next_input_byte < context.data_start_byte ||
      checkpoint.next_input_byte > input_size) {
    return ConverterError::resume(fmt::format("checkpoint input offset {} is outside {}..={}",
                                              checkpoint.next_input_byte, context.data_start_byte,
                                              input_size));
  }
  // Periodic checkpoints list FXT writers in request order, the final one in timeframe
  // order: both are compared as sets.
  const auto fxt_set =
      timeframe_set(checkpoint.fxt, [](const FxtWriterCheckpoint& s) { return s.timeframe; });
  if (!fxt_set || *fxt_set != requested_set(request.fxt_timeframes)) {
    return ConverterError::resume("FXT timeframe set changed; refusing resume");
  }
  const auto hst_set =
      timeframe_set(checkpoint.hst, [](const HstWriterState& s) { return s.timeframe; });
  if (!hst_set || *hst_set != requested_set(request.hst_timeframes)) {
    return ConverterError::resume("HST timeframe set changed; refusing resume");
  }
  // Presence must agree in both directions: an output added to the request is refused just like
  // one dropped from it.
  if (checkpoint.mt5_tick.has_value() != request.mt5_tick_csv) {
    return ConverterError::resume("MT5 Tick CSV output selection changed; refusing resume");
  }
  if (checkpoint.mt5_bar.has_value() != request.mt5_bar_csv) {
    return ConverterError::resume("MT5 M1 CSV output selection changed; refusing resume");
  }
  // Recorded paths are matched with the request before the lengths or contents of those files are
  // looked at, so a checkpoint cannot steer the later reads to other files.
  for (const FxtWriterCheckpoint& state : checkpoint.fxt)
    MIROK_TRY(check_fxt_state(state, context));
  for (const HstWriterState& state : checkpoint.hst) MIROK_TRY(check_hst_state(state, context));
  if (const auto& tick = checkpoint.mt5_tick) {
    MIROK_TRY(
        check_checkpoint_path("MT5 Tick final", tick->final_path,
                              context.dirs.mt5_tick_dir / mt5_tick_csv_final_name(request.symbol)));
    MIROK_TRY(check_checkpoint_path("MT5 Tick work", tick->work_path,
                                    context.work_dir / kMt5TickCsvWorkName));
  }
  if (const auto& bar = checkpoint.mt5_bar) {
    MIROK_TRY(
        check_checkpoint_path("MT5 M1 final", bar->final_path,
                              context.dirs.mt5_m1_dir / mt5_bar_csv_final_name(request.symbol)));
    MIROK_TRY(check_checkpoint_path("MT5 M1 work", bar->work_path,
                                    context.work_dir / kMt5BarCsvWorkName));
  }
  // Only this direction is refused. A checkpoint without reject state passes under either policy,
  // and checkpoint_counts_agree then demands that it skipped no rows.
  if (checkpoint.reject && request.error_policy == ErrorPolicy::Stop) {
    return ConverterError::resume("unexpected reject writer state for stop-on-error request");
  }
  if (const auto& reject = checkpoint.reject) {
    MIROK_TRY(check_checkpoint_path("reject final", reject->final_path, context.reject_path));
    MIROK_TRY(check_checkpoint_path("reject work", reject->work_path,
                                    context.work_dir / kRejectWorkName));
  }

  // The status decides whether a missing work file may be replaced by its final file, so it goes
  // along with each length check.
  const JobCheckpointStatus status = checkpoint.status;
  for (const FxtWriterCheckpoint& state : checkpoint.fxt) {
    for (const FxtSegmentState& segment : state.segments) {
      MIROK_TRY(
          check_work_file_length(status, segment.final_path, segment.work_path, segment.work_len));
    }
  }
  for (const HstWriterState& state : checkpoint.hst) {
    MIROK_TRY(check_work_file_length(status, state.final_path, state.work_path, state.work_len));
  }
  if (const auto& s = checkpoint.mt5_tick) {
    MIROK_TRY(check_work_file_length(status, s->final_path, s->work_path, s->work_len));
  }
  if (const auto& s = checkpoint.mt5_bar) {
    MIROK_TRY(check_work_file_length(status, s->final_path, s->work_path, s->work_len));
  }
  if (const auto& s = checkpoint.reject) {
    MIROK_TRY(check_work_file_length(status, s->final_path, s->work_path, s->work_len));
  }
  // The byte comparison comes last because it reads at offsets derived from the lengths
  // established above.
  return check_checkpoint_against_bytes(checkpoint, context);
}

// ---------------------------------------------------------------------------
// What a checkpoint takes from the bytes it names

// Bytes [offset, offset + length) of a file: the work file, else (a finalizing
// checkpoint's output already published) the final one.
Result<std::string> read_output_range(const fs::path& work_path, const fs::path& final_path,
                                      std::uint64_t offset, std::size_t length) {
  // The same preference as in check_work_file_length: a work file wins whenever it exists, and the
  // final file is only looked at without one.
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
  // The two presence tests stand before the dereferences on purpose: once they hold, a non-zero
  // tick count means both timestamps exist, and the short-circuit keeps empty ones from being
  // read.
  bool agree = c.first_tick_epoch_millis.has_value() == ticks &&
               c.last_tick_epoch_millis.has_value() == ticks &&
               c.previous_timestamp == c.last_tick_epoch_millis &&
               (!ticks || *c.first_tick_epoch_millis <= *c.last_tick_epoch_millis) &&
               (c.reject ? c.reject->record_count == c.skipped_rows : c.skipped_rows == 0);
  for (const FxtWriterCheckpoint& writer : c.fxt) {
    std::uint64_t records = 0;
    const FxtSegmentState* latest = nullptr;
    for (const FxtSegmentState& segment : writer.segments) {
      // Once `agree` is false the sum is no longer extended, which changes nothing because the
      // answer is already settled.
      agree = agree && add_checked(records, segment.record_count);
      // Ends up at the last segment that holds records. When none does it stays null, and the
      // comparison of the last index and time is left out.
      if (segment.record_count != 0) latest = &segment;
    }
    // Every FXT writer gets every valid tick, so its segments together must hold that many
    // records. With 1000 valid ticks, segments of 600 and 400 add up, and the second one must give
    // 1000 as its last tick index.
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
  // The result keeps the order of c.fxt, with an empty entry for a writer whose current segment
  // has no records, so entry i belongs to c.fxt[i]. Both users of the list pair them by index.
  std::vector<std::optional<FxtTickRecord>> records;
  for (const FxtWriterCheckpoint& writer : c.fxt) {
    // back() needs at least one segment. check_fxt_state ensures that on the way through
    // check_checkpoint_against; a direct caller of check_checkpoint_against_bytes has to ensure it
    // itself.
    const FxtSegmentState& segment = writer.segments.back();
    if (segment.record_count == 0) {
      // Without a record there can be no bar in progress, so its open time must be unset and its
      // prices and volume zero; anything else contradicts the record count.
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
    // The last record is found from the recorded length, not from the end of the file, which may
    // hold later bytes. The subtraction cannot wrap: check_record_length has shown that the length
    // is the header plus a non-zero number of records.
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
  // The row is converted again with an empty position, since only the resulting tick is used. Any
  // outcome other than a tick, such as a refused row, means it is not the last tick.
  const RecordOutcome outcome = convert_record(compiled, record, RecordPosition{});
  const ParsedTick* tick = std::get_if<ParsedTick>(&outcome);
  if (tick == nullptr || c.last_tick_epoch_millis != tick->timestamp) return false;
  // Every FXT writer has to agree with the candidate's bid, so one that disagrees is enough to
  // rule the row out. A writer with no record in its current segment rules it out as well.
  for (std::size_t i = 0; i < fxt.size(); ++i) {
    if (!fxt[i] || !fxt_record_matches_segment(*fxt[i], c.fxt[i].segments.back(),
                                               context.request.digits, tick->bid)) {
      return false;
    }
  }
  // The minute bar can only speak for this tick when it is the bar of the tick's own minute. Then
  // its close is the bid and its spread the difference: bid 110000 and ask 110012 need a close of
  // 110000 and a spread of 12.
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
  // The raw row is the last field of a reject line, so the tail must end with it, quoted, and a
  // line end. An empty tail fails here, which covers a checkpoint without rejects.
  const std::string line_end = "," + quote_reject_field(raw) + "\n";
  if (!reject_tail.ends_with(line_end)) return false;
  // The row number opens a reject line, so for row 57 the text "\n57," must occur before the raw
  // field. The whole remaining tail is searched, not just its last line, so fields holding line
  // breaks do not hide the start.
  const std::string row_start = fmt::format("\n{},", row);
  return reject_tail.substr(0, reject_tail.size() - line_end.size()).rfind(row_start) !=
         std::string_view::npos;
}

// Whether a record read from `bytes` used them all (at the input's end, up to line ends).
bool ends_input_at(std::string_view bytes, std::uint64_t consumed, bool at_end) {
  // If 18 of 20 bytes were used and the rest is "\r\n", the record counts as reaching the offset
  // only at the end of the input. Anywhere else the leftover bytes show that the offset does not
  // directly follow it.
  if (consumed == bytes.size()) return true;
  return at_end && consumed < bytes.size() &&
         bytes.substr(static_cast<std::size_t>(consumed)).find_first_not_of("\r\n") ==
             std::string_view::npos;
}

// The longest stretch before the offset searched for the record taken last, and the
// most line starts in it tried: a tick record spans one line, or a few when a quoted
// field holds line breaks.
constexpr std::uint64_t kLastRecordSearchBytes = kInputHeaderRecordLimit;
// Each try sets up a reader and parses a record, so this cap bounds the work on a window that is
// full of line breaks.
constexpr int kLastRecordLineStarts = 64;

// Walks back from the saved offset to a line start from which one CSV record reaches exactly that
// offset, and requires that record to be the last reject or the last tick. Without such a record
// the checkpoint is refused, because converting on from there could skip, repeat or split a row.
Status check_last_record(const JobCheckpoint& c, const ResumeContext& context,
                         const std::vector<std::optional<FxtTickRecord>>& fxt) {
  const std::uint64_t offset = c.next_input_byte;
  const std::uint64_t start = context.data_start_byte;
  const ConverterError off = refused_checkpoint(
      fmt::format("checkpoint input offset {} does not follow the record it took last", offset));
  // Nothing has been taken yet, so there is no record to look for and the offset must still be at
  // the first data byte.
  if (c.valid_ticks == 0 && c.skipped_rows == 0) {
    if (offset != start) return off;
    return {};
  }
  // The last record's row is next_source_row - 1. The smallest value accepted, 3, places the first
  // data record in row 2, after the header in row 1. The bound also keeps the later subtraction
  // from wrapping.
  if (offset <= start || c.next_source_row < 3) return off;
  std::string reject_tail;
  if (const auto& reject = c.reject; reject && reject->record_count != 0) {
    // is_last_reject looks for a line break before the row number; keeping the header's own line
    // end gives the first reject row one too.
    const std::uint64_t header = kRejectCsvHeader.size() - 1;  // keeps the header's line end
    if (reject->work_len <= header) return off;
    // Reads no more than a bounded tail. With a work length of 500 and a kept header of 40 the
    // length is 460 and the read starts at byte 40, on the header's line end. The factor of two
    // leaves room for quotes that CSV quoting doubles.
    const std::uint64_t length =
        std::min<std::uint64_t>(reject->work_len - header, kLastRecordSearchBytes * 2 + 64);
    MIROK_TRY_ASSIGN(reject_tail, read_output_range(reject->work_path, reject->final_path,
                                                    reject->work_len - length, length));
  }
  MIROK_TRY_ASSIGN(
      CompiledProfile compiled,
      compile_csv_profile_for_thread(context.profile, context.columns, context.request.digits));
  // An empty delimiter in the profile means a comma, and only the first byte of a longer one
  // counts.
  const char delimiter = context.profile.delimiter.empty() ? ',' : context.profile.delimiter[0];
  // Never reaches back before the data. With data from byte 100 and an offset of 250, a limit
  // above 150 gives 100, so the header is never tried as a record.
  const std::uint64_t from = offset - std::min(offset - start, kLastRecordSearchBytes);
  // One byte more is read when the search begins inside the data, so that the loop can look at the
  // byte before its first position. At the data start none is needed, as that position is a line
  // start by definition.
  const std::uint64_t window_from = from > start ? from - 1 : from;
  MIROK_TRY_ASSIGN(const std::string window,
                   read_output_range(context.request.input, context.request.input, window_from,
                                     static_cast<std::size_t>(offset - window_from)));
  // The end of the input: blank lines after the last record were read with it.
  const bool at_end = offset == context.input_identity.bytes;
  // Nearest line start first: a record is short, so the first candidates decide.
  int line_starts_left = kLastRecordLineStarts;
  // The test sees the value before the decrement, so `at` runs from offset - 1 down to `from`
  // itself: with from 100 and offset 103 it visits 102, 101 and 100.
  for (std::uint64_t at = offset; at-- > from && line_starts_left != 0;) {
    const auto i = static_cast<std::size_t>(at - window_from);
    // Testing for `start` first keeps window[i - 1] from being read at index 0. With "\r\n" line
    // ends the "\n" also follows a line end and so uses up a try of its own.
    if (at != start && window[i - 1] != '\n' && window[i - 1] != '\r') continue;
    --line_starts_left;
    const std::string_view bytes = std::string_view(window).substr(i);
    // The reader sees only the bytes from this line start up to the offset, so it cannot run on
    // into the next record.
    BoundedCsvRecordReader reader(std::make_unique<MemoryByteSource>(bytes),
                                  std::max<std::size_t>(bytes.size(), 1), delimiter,
                                  std::max<std::uint64_t>(bytes.size(), 1));
    auto read = read_bounded_csv_record_view(reader);
    // With 30-byte lines ending at offset 250, the start at 220 uses all its bytes and goes on to
    // the comparison. The one at 190 stops after 30 of 60 and is passed over.
    if (!read || !read->has_value() || !ends_input_at(bytes, reader.consumed(), at_end)) continue;
    const CsvByteRecord& record = (*read)->record;
    // The last record was either skipped or converted, so one match is enough. The reject file is
    // asked first, and a row found there needs no tick comparison.
    if (is_last_reject(reject_tail, c.next_source_row - 1,
                       reject_row_text(record, context.profile)) ||
        is_last_tick(c, context, fxt, compiled, record)) {
      return {};
    }
  }
  return off;
}

}  // namespace

// Goes from cheap to costly: plain arithmetic on the counters, then one record per FXT writer,
// then the search in the input. The records read in the second step are passed on, so the third
// does not read them again.
Status check_checkpoint_against_bytes(const JobCheckpoint& checkpoint,
                                      const ResumeContext& context) {
  if (!checkpoint_counts_agree(checkpoint)) {
    return refused_checkpoint("checkpoint counters do not add up");
  }
  MIROK_TRY_ASSIGN(const std::vector<std::optional<FxtTickRecord>> fxt,
                   last_fxt_records(checkpoint));
  for (std::size_t i = 0; i < fxt.size(); ++i) {
    const FxtSegmentState& segment = checkpoint.fxt[i].segments.back();
    // No bid is given because the input row is not known yet; is_last_tick repeats the comparison
    // with one. Checking here first lets the refusal name the work file instead of the input
    // offset.
    if (fxt[i] && !fxt_record_matches_segment(*fxt[i], segment, context.request.digits, {})) {
      return refused_checkpoint(
          fmt::format("checkpoint FXT bar in progress does not match its work file: {}",
                      path_display(segment.work_path)));
    }
  }
  return check_last_record(checkpoint, context, fxt);
}

namespace {

// Copies `from` onto `to` through a sibling that is renamed into place once durable, so
// that a crash during the copy never leaves a short work file that would refuse the
// next resume.
Status copy_file_durably(const fs::path& from, const fs::path& to) {
  // The sibling lies in the same folder as the target, so the rename stays within one file system.
  // A part left behind by an interrupted copy is simply overwritten.
  fs::path part = to;
  part += ".restore-part";
  std::error_code ec;
  // Made anew: copying over a name found in the work area could write through a link.
  if (fs::is_symlink(fs::symlink_status(part, ec))) fs::remove(part, ec);
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(part, ec);
    return ConverterError::io_errno(to, ec.value());
  }
  int fd;
  do {
    // copy_file leaves no open descriptor, so the copy is opened again just to be flushed; reading
    // rights are enough for that.
    fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ConverterError::io_errno(to, errno);
  Status flushed = platform::flush_file(fd, to);
  ::close(fd);
  // The result is looked at only after the descriptor is closed, so a failed flush does not leak
  // it. The flush has to precede the rename, or a crash could leave the work name on incomplete
  // contents.
  MIROK_TRY(flushed);
  if (Status renamed = platform::rename_replace(part, to); !renamed) {
    fs::remove(part, ec);
    // An I/O error is reported against the work file, as the part name would mean nothing to the
    // user; other errors pass through unchanged.
    const auto* io = renamed.error().get<ConverterError::Io>();
    return io != nullptr ? ConverterError::io(to, io->source) : renamed.error();
  }
  // The rename is an entry in the folder, so it survives a power loss only once the folder is
  // flushed too.
  return platform::flush_directory(to.parent_path());
}

// What the job manager is told of a job whose outputs were all published: its final
// counters, read from the report that proves it.
CheckpointSummary summarize_published_report(const production_detail::PublishedReport& published) {
  const ConversionReport& report = published.report;
  CheckpointSummary summary;
  summary.checkpoint_path = published.path;
  summary.job_id = report.job_id;
  // A fully published job is shown as finalizing, since only the clean-up after its commit is
  // left.
  summary.status = std::string(job_checkpoint_status_name(JobCheckpointStatus::Finalizing));
  summary.valid_ticks = report.valid_ticks;
  summary.skipped_rows = report.skipped_rows;
  summary.next_input_byte = report.parsed_bytes_read;
  summary.input_bytes = report.input_identity.bytes;
  return summary;
}

// The result points into `states`, so it is valid only while the checkpoint lives and its vector
// is unchanged. Null means the timeframe is absent.
template <class State>
const State* find_by_timeframe(const std::vector<State>& states, Timeframe tf) {
  // A later duplicate replaces an earlier one.
  const State* found = nullptr;
  for (const State& state : states) {
    if (state.timeframe == tf) found = &state;
  }
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Path keys

Result<fs::path> checkpoint_path_key(const fs::path& path) {
  // Turns a path that may not exist yet into a key for comparison: the longest existing part is
  // resolved and the rest appended. If only /out/Jobs exists, /out/Jobs/New/A.fxt sets aside A.fxt
  // and New and becomes /out/jobs/new/a.fxt. The lower case makes names differing only in ASCII
  // case equal, so a key must not be used to open a file.
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return ConverterError::io_errno(path, ec.value());
    absolute = cwd / path;
  }

  fs::path existing = absolute;
  std::vector<fs::path> missing;  // set-aside components, last first
  while (!path_exists(existing)) {
    const fs::path name = existing.filename();
    const fs::path parent = existing.parent_path();
    // The root is its own parent, so without this test the loop would never end when even the root
    // cannot be reached.
    if (parent == existing) return cannot_resolve(path);
    if (name.empty() || name == ".") {
      // A trailing separator or "." names no component of its own.
    } else if (name == "..") {
      // A ".." behind a missing component cannot be resolved: what that component would be,
      // perhaps a link, decides where it leads.
      return cannot_resolve(path);
    } else {
      missing.push_back(name);
    }
    existing = parent;
  }
  MIROK_TRY_ASSIGN(fs::path resolved, platform::canonical_path(existing));
  // The components were collected from the end of the path, so they are put back in reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;

  return fs::path(ascii_lowercase(resolved.native()));
}

// Comparing keys lets a relative path or one through a link match its resolved form. The message
// shows both paths as they were written, not the keys.
Status check_checkpoint_path(std::string_view label, const fs::path& recorded,
                             const fs::path& expected) {
  MIROK_TRY_ASSIGN(const fs::path recorded_key, checkpoint_path_key(recorded));
  MIROK_TRY_ASSIGN(const fs::path expected_key, checkpoint_path_key(expected));
  if (platform::paths_equal(recorded_key, expected_key)) return {};
  return ConverterError::resume(fmt::format("{} path does not match the current request: {} != {}",
                                            label, path_display(recorded), path_display(expected)));
}

Status check_work_file_length(JobCheckpointStatus status, const fs::path& final_path,
                              const fs::path& work_path, std::uint64_t work_len) {
  // A longer file is fine, as writing went on after the checkpoint. With 5000 bytes recorded, 5600
  // on disk pass and the surplus is cut back when the writer is restored, while 4800 are refused
  // because recorded data is gone.
  if (const auto length = regular_file_length(work_path)) {
    if (*length < work_len) {
      return ConverterError::resume(
          fmt::format("work file is shorter than checkpoint: {} ({} < {})", path_display(work_path),
                      *length, work_len));
    }
    return {};
  }
  // Only a finalizing checkpoint may have had its output moved to the final name. For one in
  // progress, a file there is not this job's finished output and cannot stand in. A published file
  // gets no more data, so its length must match exactly.
  if (status == JobCheckpointStatus::Finalizing) {
    if (const auto length = regular_file_length(final_path)) {
      if (*length != work_len) {
        return ConverterError::resume(
            fmt::format("finalizing output length mismatch: {} ({} != {})",
                        path_display(final_path), *length, work_len));
      }
      return {};
    }
  }
  return ConverterError::resume(
      fmt::format("checkpoint work file is missing: {}", path_display(work_path)));
}

// ---------------------------------------------------------------------------
// Accepting a checkpoint

Expected<AcceptedCheckpoint, std::string> resume_from_checkpoint(const fs::path& file,
                                                                 const ResumeContext& context) {
  // The failure is plain text rather than an error, because the caller joins the reasons for two
  // files into one refusal.
  auto checkpoint = read_job_checkpoint_file(file);
  if (!checkpoint) return std::move(checkpoint.error());
  if (Status checked = check_checkpoint_against(*checkpoint, context); !checked) {
    return fmt::format("{}: {}", path_display(file), checked.error().message());
  }
  return AcceptedCheckpoint{file, std::move(checkpoint).value()};
}

Result<AcceptedCheckpoint> locate_resume_checkpoint(const CheckpointPaths& paths,
                                                    const ResumeContext& context) {
  const fs::path& work_dir = paths.dir;
  const fs::path jobs_root = work_dir.parent_path();
  // A path without a parent, or the root, which is its own parent, leaves no jobs folder to hold
  // the work directory against.
  if (jobs_root.empty() || jobs_root == work_dir) {
    return ConverterError::resume(
        fmt::format("checkpoint work directory has no jobs root: {}", path_display(work_dir)));
  }
  MIROK_TRY_ASSIGN(const fs::path root_key, checkpoint_path_key(jobs_root));
  MIROK_TRY_ASSIGN(const fs::path work_key, checkpoint_path_key(work_dir));
  // Keys are compared after links are resolved, so a work directory linked to somewhere else is
  // refused, and so is one that is the jobs root itself.
  if (platform::paths_equal(work_key, root_key) || !platform::path_is_within(work_key, root_key)) {
    return ConverterError::resume(
        fmt::format("checkpoint work directory escapes the jobs root: {}", path_display(work_dir)));
  }

  // Any failure of the current checkpoint leads to the previous one, whether it cannot be read,
  // does not fit the request or contradicts its files. The previous one has to pass the very same
  // checks.
  auto current = resume_from_checkpoint(paths.current, context);
  if (current) return std::move(current).value();
  auto previous = resume_from_checkpoint(paths.previous, context);
  if (previous) return std::move(previous).value();
  return ConverterError::resume(
      fmt::format("no fully valid checkpoint in {} (current: {}; previous: {})",
                  path_display(work_dir), current.error(), previous.error()));
}

// Gathers the same context a resume is judged by and stops at the chosen resume point. Neither the
// restoring of work files nor that of the writers is called from here, so the caller gets a
// verdict and a summary only.
Result<CheckpointSummary> validate_conversion_resume(const ConversionRequest& request,
                                                     const ConversionJobOptions& options) {
  MIROK_TRY(validate_conversion_request(request));
  MIROK_TRY(validate_conversion_job_options(options));
  if (!options.resume || options.restart) {
    return ConverterError::argument("resume validation requires resume=true and restart=false");
  }

  ResumeContext context;
  MIROK_TRY_ASSIGN(const fs::path output_dir, platform::canonical_path(request.output_dir));
  context.dirs = output_directories(output_dir, options.categorized_output);

  MIROK_TRY_ASSIGN(const CsvProfile profile, load_csv_profile(request.profile));
  MIROK_TRY_ASSIGN(context.profile_sha256, file_sha256_hex(request.profile));
  MIROK_TRY_ASSIGN(context.input_identity, compute_input_identity(request.input));

  // The order of these steps is fixed by what each one needs: the fingerprint takes the canonical
  // folder, the input identity and the profile hash, the job id takes the fingerprint, and the
  // work directory takes the job id.
  MIROK_TRY_ASSIGN(context.request_fingerprint,
                   conversion_request_fingerprint(request, options, output_dir,
                                                  context.input_identity, context.profile_sha256));
  MIROK_TRY_ASSIGN(context.job_id, resolve_job_id(request, options, context.request_fingerprint));

  MIROK_TRY_ASSIGN(const InputHeader header, check_input_header(request.input, profile));
  context.data_start_byte = header.data_start_byte;
  context.profile = profile;
  context.columns = header.columns;
  context.reject_path = resolved_reject_path(context.dirs, request);

  const fs::path jobs_root = jobs_root_path(output_dir);
  context.output_dir = output_dir;
  context.work_dir = job_work_dir_path(output_dir, context.job_id);
  // The work directory is checked against the jobs root before any checkpoint in it is looked for.
  MIROK_TRY(check_job_work_path(jobs_root, context.work_dir));
  context.request = request;
  context.options = options;

  const CheckpointPaths paths = checkpoint_paths(context.work_dir);
  MIROK_TRY_ASSIGN(const production_detail::ResumePoint point,
                   production_detail::locate_resume_point(paths, context));
  if (const auto* accepted = std::get_if<AcceptedCheckpoint>(&point)) {
    return summarize_job_checkpoint(accepted->path, accepted->record);
  }
  // Interrupted in the clean-up after its commit: the resumed run only finishes that.
  return summarize_published_report(std::get<production_detail::PublishedReport>(point));
}

// ---------------------------------------------------------------------------
// Rebuilding the writers

Result<WriterSet> restore_writers_from_checkpoint(const ConversionRequest& request,
                                                  const ConversionJobOptions& options,
                                                  const OutputDirectories& dirs,
                                                  const fs::path& work_dir,
                                                  const JobCheckpoint& checkpoint) {
  // Every refusal is decided before the first work file is cut back, so that a refused
  // resume leaves the work area exactly as it found it.
  for (Timeframe tf : request.fxt_timeframes) {
    if (find_by_timeframe(checkpoint.fxt, tf) == nullptr) {
      return ConverterError::resume(fmt::format("missing FXT state for {}", timeframe_name(tf)));
    }
  }
  for (Timeframe tf : request.hst_timeframes) {
    if (find_by_timeframe(checkpoint.hst, tf) == nullptr) {
      return ConverterError::resume(fmt::format("missing HST state for {}", timeframe_name(tf)));
    }
  }
  // These tests repeat the selection checks of check_checkpoint_against, so the promise to refuse
  // before changing anything does not hang on the caller having run them.
  if (request.mt5_tick_csv && !checkpoint.mt5_tick) {
    return ConverterError::resume("missing MT5 Tick CSV state; refusing resume");
  }
  if (!request.mt5_tick_csv && checkpoint.mt5_tick) {
    return ConverterError::resume("unexpected MT5 Tick CSV state; refusing resume");
  }
  if (request.mt5_bar_csv && !checkpoint.mt5_bar) {
    return ConverterError::resume("missing MT5 M1 CSV state; refusing resume");
  }
  if (!request.mt5_bar_csv && checkpoint.mt5_bar) {
    return ConverterError::resume("unexpected MT5 M1 CSV state; refusing resume");
  }
  // The HST writers and the MT5 M1 output share one minute-bar builder, so either of them makes
  // its state necessary.
  const bool needs_shared_m1 = !request.hst_timeframes.empty() || request.mt5_bar_csv;
  // Without any valid tick there is nothing the builder could have collected, so missing state is
  // accepted then and an empty builder takes its place below.
  if (needs_shared_m1 && !checkpoint.shared_m1 && checkpoint.valid_ticks != 0) {
    return ConverterError::resume(
        "checkpoint predates the shared M1 pipeline; resume it with the legacy engine");
  }
  if (!needs_shared_m1 && checkpoint.shared_m1) {
    return ConverterError::resume("unexpected shared M1 checkpoint state; refusing resume");
  }

  WriterSet writers;
  const FxtWriterSettings fxt_settings = fxt_writer_settings(request, options, dirs, work_dir);
  for (Timeframe tf : request.fxt_timeframes) {
    // Cannot be null: the loop at the top has refused a checkpoint that lacks a requested
    // timeframe. The single state is passed on as a span of one element.
    const FxtWriterCheckpoint* state = find_by_timeframe(checkpoint.fxt, tf);
    MIROK_TRY_ASSIGN(FxtWriter writer,
                     restore_fxt_writer(fxt_settings, tf, std::span(state, std::size_t{1})));
    // The writers end up in request order, whatever order the checkpoint lists them in.
    writers.fxt.push_back(std::move(writer));
  }
  const HstWriterSettings hst_settings = hst_writer_settings(request, dirs, work_dir);
  for (Timeframe tf : request.hst_timeframes) {
    const HstWriterState* state = find_by_timeframe(checkpoint.hst, tf);
    MIROK_TRY_ASSIGN(HstWriter writer,
                     restore_hst_writer(hst_settings, tf, std::span(state, std::size_t{1})));
    writers.hst.push_back(std::move(writer));
  }
  // Unlike the FXT and HST calls, this one gets no folders, only the saved state. The paths in
  // that state must therefore have been matched with the request beforehand, as
  // check_checkpoint_against does.
  if (checkpoint.mt5_tick) {
    MIROK_TRY_ASSIGN(Mt5TickCsvWriter writer,
                     restore_mt5_tick_csv_writer(*checkpoint.mt5_tick, request.digits));
    writers.mt5_tick.emplace(std::move(writer));
  }
  if (checkpoint.mt5_bar) {
    MIROK_TRY_ASSIGN(Mt5BarCsvWriter writer,
                     restore_mt5_bar_csv_writer(*checkpoint.mt5_bar, request.digits));
    writers.mt5_bar.emplace(std::move(writer));
  }
  if (needs_shared_m1) {
    writers.shared_m1 =
        checkpoint.shared_m1 ? restore_shared_m1_builder(*checkpoint.shared_m1) : SharedM1Builder{};
  }
  if (checkpoint.reject) {
    MIROK_TRY_ASSIGN(RejectWriter writer, restore_reject_writer(*checkpoint.reject));
    writers.reject.emplace(std::move(writer));
  }
  return writers;
}

// ---------------------------------------------------------------------------
// Work files of an interrupted commit

Status restore_finalizing_work_file(const fs::path& final_path, const fs::path& work_path,
                                    std::uint64_t work_len) {
  // An existing work file is kept and never overwritten from the final one. That makes the
  // function repeatable: after a crash, files already copied back are recognised here and only the
  // others are copied.
  if (const auto length = regular_file_length(work_path)) {
    if (*length < work_len) {
      return ConverterError::resume(
          fmt::format("finalizing work file is shorter than checkpoint: {} ({} < {})",
                      path_display(work_path), *length, work_len));
    }
    return {};
  }
  const auto length = regular_file_length(final_path);
  if (!length) {
    return ConverterError::resume(
        fmt::format("finalizing output and work file are both missing: {} / {}",
                    path_display(final_path), path_display(work_path)));
  }
  // Without a work file the published output is the only copy left, so a length differing in
  // either direction means it is not the file this checkpoint describes.
  if (*length != work_len) {
    return ConverterError::resume(fmt::format("finalizing output length mismatch: {} ({} != {})",
                                              path_display(final_path), *length, work_len));
  }
  // The work folder may be gone by now, and creating one that already exists is not an error.
  const fs::path folder = work_path.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ConverterError::io_errno(folder, ec.value());
  // The published file stays in place; the repeated commit replaces it.
  MIROK_TRY(copy_file_durably(final_path, work_path));
  // At this point both copies exist, so a run that ends here finds the work file in the first
  // branch on its next attempt.
  platform::crash_point("finalizing-restore");
  return {};
}

// Goes through every output the checkpoint names and stops at the first failure. Files copied back
// before it stay in place, which does no harm since a repeated call accepts them.
Status restore_finalizing_work_files(const JobCheckpoint& checkpoint) {
  for (const FxtWriterCheckpoint& state : checkpoint.fxt) {
    for (const FxtSegmentState& s : state.segments) {
      MIROK_TRY(restore_finalizing_work_file(s.final_path, s.work_path, s.work_len));
    }
  }
  for (const HstWriterState& s : checkpoint.hst) {
    MIROK_TRY(restore_finalizing_work_file(s.final_path, s.work_path, s.work_len));
  }
  if (const auto& s = checkpoint.mt5_tick) {
    MIROK_TRY(restore_finalizing_work_file(s->final_path, s->work_path, s->work_len));
  }
  if (const auto& s = checkpoint.mt5_bar) {
    MIROK_TRY(restore_finalizing_work_file(s->final_path, s->work_path, s->work_len));
  }
  if (const auto& s = checkpoint.reject) {
    MIROK_TRY(restore_finalizing_work_file(s->final_path, s->work_path, s->work_len));
  }
  return {};
}

}  // namespace mirok::core
