// The checkpoint against the request being run now: same job, request, input, Profile,
// output selection and paths, and work files that still hold what it records.
#include "production/resume_internal.h"

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "mirok/core/platform.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

// `stat` follows links, so a link whose target is gone counts as missing. Any other failure of the
// call also gives false.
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
  // One bit for each timeframe, at the position of its enum value, which must be below 32. Values
  // 0 and 2 give 1 | 4 = 5, in whichever order they come.
  std::uint32_t set = 0;
  for (const auto& item : items) {
    const std::uint32_t bit = 1u << static_cast<unsigned>(timeframe_of(item));
    // A repeat would leave the set unchanged, so two writers of one timeframe would pass for the
    // single one requested. Refusing it here keeps one writer for each timeframe.
    if ((set & bit) != 0) return std::nullopt;
    set |= bit;
  }
  return set;
}

// Unlike `timeframe_set`, a timeframe named twice simply sets the same bit again.
std::uint32_t requested_set(const std::vector<Timeframe>& timeframes) {
  std::uint32_t set = 0;
  for (Timeframe tf : timeframes) set |= 1u << static_cast<unsigned>(tf);
  return set;
}

// `header` + `record` * count, with the messages of the format named by `format`.
Status check_record_length(std::string_view format, const fs::path& work_path,
                           std::uint64_t work_len, std::uint64_t header, std::uint64_t record,
                           std::uint64_t record_count) {
  // Dividing first finds an overflow before the multiplication could wrap to a small, plausible
  // length. `record` is the divisor and must not be zero.
  if (record_count > std::numeric_limits<std::uint64_t>::max() / record) {
    return ConverterError::resume(fmt::format("{} checkpoint record length overflow", format));
  }
  const std::uint64_t records = record * record_count;
  if (records > std::numeric_limits<std::uint64_t>::max() - header) {
    return ConverterError::resume(fmt::format("{} checkpoint length overflow", format));
  }
  // With a header of 100, records of 10 and a count of 3, the expected length is 130. The match
  // must be exact, and both sides come from the checkpoint: the file on disk is measured later and
  // may be longer.
  const std::uint64_t expected = header + records;
  if (work_len != expected) {
    return ConverterError::resume(
        fmt::format("{} checkpoint length does not match record count: {} ({} != {})", format,
                    path_display(work_path), work_len, expected));
  }
  return {};
}

// `check_checkpoint_against_bytes` depends on what is settled here: it takes the last segment
// without testing for an empty list, and subtracts one record from that segment's length when its
// count is not zero.
Status check_fxt_state(const FxtWriterCheckpoint& state, const ResumeContext& context) {
  const Timeframe tf = state.timeframe;
  const std::string_view name = timeframe_name(tf);
  const FxtOverflowPolicy policy = context.options.fxt_overflow_policy;
  if (state.segments.empty()) {
    return ConverterError::resume(fmt::format("missing FXT segments for {}", name));
  }
  if (policy != FxtOverflowPolicy::Split && state.segments.size() != 1) {
    return ConverterError::resume(fmt::format("non-split FXT checkpoint has {} segments for {}",
                                              state.segments.size(), name));
  }
  for (std::size_t i = 0; i < state.segments.size(); ++i) {
    const FxtSegmentState& segment = state.segments[i];
    // Keeps the narrowing cast below from wrapping a position back to a small number.
    if (i + 1 > std::numeric_limits<std::uint32_t>::max()) {
      return ConverterError::overflow("FXT segment index");
    }
    const auto position = static_cast<std::uint32_t>(i + 1);
    // Segment indexes start at 1 and follow the list order, so the entry at `i` = 0 must carry
    // index 1. A gap, a repeat or a swapped pair fails at the first position that differs.
    if (segment.timeframe != tf || segment.segment_index != position) {
      return ConverterError::resume(
          fmt::format("FXT segment sequence mismatch for {} at position {}", name, position));
    }
    // The expected names are rebuilt from the current request and position, so a checkpoint cannot
    // direct the restore to any other file.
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

// The same path and length checks as for an FXT segment, but a timeframe has one HST file, so
// there is no sequence to follow.
Status check_hst_state(const HstWriterState& state, const ResumeContext& context) {
  MIROK_TRY(check_checkpoint_path(
      "HST final", state.final_path,
      context.dirs.hst_dir / hst_final_name(context.request.symbol, state.timeframe)));
  MIROK_TRY(check_checkpoint_path("HST work", state.work_path,
                                  context.work_dir / hst_work_name(state.timeframe)));
  return check_record_length("HST", state.work_path, state.work_len, kHstHeaderBytes,
                             kHstRecordBytes, state.record_count);
}

}  // namespace

// Every comparison after the file was read, in order; the first failure ends them.
Status check_checkpoint_against(const JobCheckpoint& checkpoint, const ResumeContext& context) {
  // Recorded values are compared first, then paths, then file lengths and last the bytes
  // themselves. Later steps rely on earlier ones, so a new comparison has to go after whatever it
  // needs.
  const ConversionRequest& request = context.request;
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
  // Both ends are allowed. With data starting at 40 in an input of 1000 bytes, 40 means nothing
  // was taken yet and 1000 means all of it was, while 39 and 1001 are refused.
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
  // The null test must come first, as a repeated timeframe leaves no set to compare.
  if (!fxt_set || *fxt_set != requested_set(request.fxt_timeframes)) {
    return ConverterError::resume("FXT timeframe set changed; refusing resume");
  }
  const auto hst_set =
      timeframe_set(checkpoint.hst, [](const HstWriterState& s) { return s.timeframe; });
  if (!hst_set || *hst_set != requested_set(request.hst_timeframes)) {
    return ConverterError::resume("HST timeframe set changed; refusing resume");
  }
  // An output must be present in both or absent from both: one newly requested has no state to
  // continue from, and one dropped would leave a writer nobody asked for.
  if (checkpoint.mt5_tick.has_value() != request.mt5_tick_csv) {
    return ConverterError::resume("MT5 Tick CSV output selection changed; refusing resume");
  }
  if (checkpoint.mt5_bar.has_value() != request.mt5_bar_csv) {
    return ConverterError::resume("MT5 M1 CSV output selection changed; refusing resume");
  }
  for (const FxtWriterCheckpoint& state : checkpoint.fxt)
    MIROK_TRY(check_fxt_state(state, context));
  for (const HstWriterState& state : checkpoint.hst) MIROK_TRY(check_hst_state(state, context));
  // No length is worked out from a record count here, as it is for FXT and HST. The recorded
  // length meets the file in the length checks further down.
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
  // Only the stop policy is tested. Under another policy a checkpoint without reject state passes
  // here, and the counter check later requires its skipped rows to be zero.
  if (checkpoint.reject && request.error_policy == ErrorPolicy::Stop) {
    return ConverterError::resume("unexpected reject writer state for stop-on-error request");
  }
  if (const auto& reject = checkpoint.reject) {
    MIROK_TRY(check_checkpoint_path("reject final", reject->final_path, context.reject_path));
    MIROK_TRY(check_checkpoint_path("reject work", reject->work_path,
                                    context.work_dir / kRejectWorkName));
  }

  // From here the files on disk are measured. Every path was matched to the request above, so no
  // unrelated file is looked at. The status decides whether a published final file may stand in
  // for a missing work file.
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
  // Runs last because it reads records at offsets derived from the recorded lengths, which the
  // checks above have compared with the files.
  return check_checkpoint_against_bytes(checkpoint, context);
}

// ---------------------------------------------------------------------------
// Path keys

Result<fs::path> checkpoint_path_key(const fs::path& path) {
  fs::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return ConverterError::io_errno(path, ec.value());
    absolute = cwd / path;
  }

  // Walks up until something exists, setting the missing names aside. For "/out/jobs/a/B.fxt" with
  // only "/out" present, `missing` becomes "B.fxt", "a", "jobs".
  fs::path existing = absolute;
  std::vector<fs::path> missing;  // set-aside components, last first
  while (!path_exists(existing)) {
    const fs::path name = existing.filename();
    const fs::path parent = existing.parent_path();
    // The root is its own parent, so without this test the loop would never end when even the root
    // cannot be found.
    if (parent == existing) return cannot_resolve(path);
    if (name.empty() || name == ".") {
      // A trailing separator or "." names no component of its own.
    } else if (name == "..") {
      // Where ".." leads depends on the directory before it, which may be a link once it exists,
      // so it is refused rather than cancelled out in the text.
      return cannot_resolve(path);
    } else {
      missing.push_back(name);
    }
    existing = parent;
  }
  MIROK_TRY_ASSIGN(fs::path resolved, platform::canonical_path(existing));
  // The names were collected from the end of the path, so they are appended in reverse: "/out"
  // becomes "/out/jobs/a/B.fxt" again.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;

  // The result is for comparing, not for opening files: on a case-sensitive file system the
  // lower-cased path may name nothing.
  return fs::path(ascii_lowercase(resolved.native()));
}

Status check_checkpoint_path(std::string_view label, const fs::path& recorded,
                             const fs::path& expected) {
  // If either path cannot be resolved, that error is returned instead of a mismatch. The mismatch
  // message shows both paths as they were given, not their keys.
  MIROK_TRY_ASSIGN(const fs::path recorded_key, checkpoint_path_key(recorded));
  MIROK_TRY_ASSIGN(const fs::path expected_key, checkpoint_path_key(expected));
  if (platform::paths_equal(recorded_key, expected_key)) return {};
  return ConverterError::resume(fmt::format("{} path does not match the current request: {} != {}",
                                            label, path_display(recorded), path_display(expected)));
}

}  // namespace mirok::core
