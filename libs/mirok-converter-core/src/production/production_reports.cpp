// The segment manifest, the verification report files and the last checks that tie
// finished outputs to their verification records and their valid ticks.
#include "production/production_reports.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "json/path_json.h"
#include "mirok/core/platform.h"
#include "production/output_plan_internal.h"
#include "production_writers/hst_writer.h"
#include "production_writers/mt5_csv_writers.h"
#include "work_area/report_file.h"

namespace mirok::core {

namespace {

// Stops at the first path that is not valid UTF-8; a single one makes the whole report unusable as
// JSON.
Status verification_paths_are_utf8(const OutputVerificationReport& report) {
  for (const OutputVerification& output : report.outputs) {
    if (!is_valid_utf8(output.path.native())) return invalid_path_error();
  }
  return {};
}

// Orders by the length of the timeframe in minutes, then by segment index.
// check_fxt_segment_manifest relies on this to meet the segments of one timeframe in ascending
// order.
bool fxt_entry_less(const FxtSegmentManifestEntry& a, const FxtSegmentManifestEntry& b) {
  const std::int32_t ma = timeframe_minutes(a.timeframe);
  const std::int32_t mb = timeframe_minutes(b.timeframe);
  if (ma != mb) return ma < mb;
  return a.segment_index < b.segment_index;
}

// Takes the expected index before the found one; both are plain integers, so swapped arguments
// would compile and turn the message around.
ConverterError coverage_gap(Timeframe tf, std::uint64_t expected, std::uint64_t found) {
  return ConverterError::resume(
      fmt::format("FXT segment index coverage gap for {}: expected valid tick {}, got {}",
                  timeframe_name(tf), expected, found));
}

ConverterError invalid_range(Timeframe tf) {
  return ConverterError::resume(
      fmt::format("invalid FXT segment valid index range for {}", timeframe_name(tf)));
}

ConverterError record_count_mismatch(Timeframe tf, std::uint32_t segment) {
  return ConverterError::resume(fmt::format("FXT segment record count mismatch for {} segment {}",
                                            timeframe_name(tf), segment));
}

}  // namespace

// ---------------------------------------------------------------------------
// JSON forms

Result<JsonValue> fxt_segment_manifest_to_json(const FxtSegmentManifest& m) {
  // The key names and the schema version form the file's contract with its readers, so a changed
  // key calls for a look at the version as well.
  JsonValue o = JsonValue::object();
  o.add("schemaVersion", kFxtSegmentManifestSchemaVersion);
  o.add("contract", kFxtSegmentManifestContract);
  o.add("symbol", m.symbol);
  o.add("overflowPolicy", fxt_overflow_policy_name(m.overflow_policy));
  o.add("perFileLimitBytes", m.per_file_limit_bytes);
  o.add("totalValidTicks", m.total_valid_ticks);
  JsonValue segments = JsonValue::array();
  for (const FxtSegmentManifestEntry& e : m.segments) {
    JsonValue s = JsonValue::object();
    s.add("timeframe", timeframe_name(e.timeframe));
    s.add("segmentIndex", e.segment_index);
    // A path that has no JSON form fails the whole manifest, so no segment is listed with an
    // altered path or silently left out.
    MIROK_TRY_ASSIGN(JsonValue path, path_json(e.final_path));
    s.add("path", std::move(path));
    s.add("bytes", e.bytes);
    s.add("recordCount", e.record_count);
    s.add("barCount", e.bar_count);
    s.add("firstTickEpochMillis", e.first_tick_epoch_millis);
    s.add("lastTickEpochMillis", e.last_tick_epoch_millis);
    s.add("firstValidTickIndex", e.first_valid_tick_index);
    s.add("lastValidTickIndex", e.last_valid_tick_index);
    segments.push(std::move(s));
  }
  o.add("segments", std::move(segments));
  return o;
}

Result<JsonValue> verification_bundle_to_json(const OutputVerificationReport& report) {
  // The record's own JSON form shows paths lossily; a report must not.
  MIROK_TRY(verification_paths_are_utf8(report));
  return output_verification_report_to_json(report);
}

// ---------------------------------------------------------------------------
// Files

Result<ClosedWorkFile> write_fxt_segment_manifest(const FxtSegmentManifest& manifest,
                                                  const std::filesystem::path& published_path,
                                                  const std::filesystem::path& work_path) {
  // The JSON is built inside the callback, so an error from the conversion comes back through the
  // same Result as an error from writing.
  return report_file::write_work_file(published_path, work_path,
                                      [&] { return fxt_segment_manifest_to_json(manifest); });
}

// Goes through verification_bundle_to_json rather than the plain JSON form, so a path that is not
// UTF-8 fails the report.
Result<ClosedWorkFile> write_output_verification_report(const OutputVerificationReport& report,
                                                        const std::filesystem::path& published_path,
                                                        const std::filesystem::path& work_path) {
  return report_file::write_work_file(published_path, work_path,
                                      [&] { return verification_bundle_to_json(report); });
}

// Writes straight to file_path instead of going through report_file, and returns no
// ClosedWorkFile, so there is nothing for a caller to publish.
Status write_failed_verification_summary(const OutputVerificationReport& report,
                                         const std::filesystem::path& file_path) {
  MIROK_TRY_ASSIGN(const int fd, platform::create_no_follow(file_path, O_WRONLY, 0644));
  // Takes ownership before the next step that can fail, so each early return below closes the
  // descriptor.
  platform::UniqueFd closer(fd);
  MIROK_TRY_ASSIGN(JsonValue document, verification_bundle_to_json(report));
  const std::string text = write_json(document);
  // write_fully hands back an errno value, 0 for success. A failure here is reported as a Json
  // error with the system's message and without the path, unlike the steps that follow, which name
  // the file.
  if (const int code = platform::write_fully(fd, text); code != 0) {
    return ConverterError::json(JsonError{IoError::from_errno(code).message(), std::nullopt});
  }
  if (const int code = platform::write_fully(fd, "\n"); code != 0) {
    return ConverterError::io_errno(file_path, code);
  }
  // Flushed before the close, so that a write error which appears only when data reaches the disk
  // is still reported.
  MIROK_TRY(platform::flush_file(fd, file_path));
  // Closed by hand because the destructor has no way to report a failed close.
  if (const int err = closer.close_checked(); err != 0) {
    return ConverterError::io_errno(file_path, err);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Checks before publication

Result<const OutputVerification*> find_verification_result(const OutputVerificationReport& report,
                                                           const std::filesystem::path& path) {
  // Searches in order and returns the first match. The pointer refers into report.outputs, so the
  // report must outlive it and its list must not change meanwhile.
  for (const OutputVerification& output : report.outputs) {
    if (platform::paths_equal(output.path, path)) return &output;
  }
  return ConverterError::verification(path, "missing verification result for output");
}

// Joins what the writers know about each file with what verification found out about it. The
// result keeps the order FXT, HST, MT5 and the given order within each group; the first output
// that does not fit ends the call without a partial list.
Result<std::vector<ConversionOutputReport>> collect_verification_results(
    std::span<const FinishedOutput> fxt_outputs, std::span<const FinishedOutput> hst_outputs,
    std::span<const FinishedOutput> mt5_outputs, const OutputVerificationReport& report,
    bool strict) {
  std::vector<ConversionOutputReport> reports;
  reports.reserve(fxt_outputs.size() + hst_outputs.size() + mt5_outputs.size());

  // The common part: path, size, hash and the verification's verdict.
  auto start = [&](const FinishedOutput& output,
                   OutputFormat format) -> Result<ConversionOutputReport> {
    // Every finished output needs a verification record under its final path; one without a record
    // is an error even when strict is off.
    MIROK_TRY_ASSIGN(const OutputVerification* verification,
                     find_verification_result(report, output.final_path));
    MIROK_TRY_ASSIGN(std::optional<std::string> sha256,
                     required_output_sha256(*verification, strict));
    ConversionOutputReport r;
    r.format = format;
    r.path = output.final_path;
    r.bytes = output.bytes;
    r.sha256 = std::move(sha256);
    // The verdict is only copied. A failed verification is not an error here, so the caller has to
    // act on it.
    r.verification_passed = verification->passed;
    r.verification_error_count = verification->error_count;
    r.verification_warning_count = verification->warning_count;
    return r;
  };

  for (const FinishedOutput& output : fxt_outputs) {
    // state_as gives null when the output belongs to another kind of writer. Testing this first
    // means an output in the wrong group is reported as such, not as lacking a verification
    // record.
    const FxtSegmentState* seg = output.state_as<FxtSegmentState>();
    if (seg == nullptr) {
      return ConverterError::argument(
          fmt::format("not an FXT segment: {}", path_display(output.final_path)));
    }
    MIROK_TRY_ASSIGN(ConversionOutputReport r, start(output, OutputFormat::Fxt));
    r.timeframe = seg->timeframe;
    r.segment_index = seg->segment_index;
    r.record_count = seg->record_count;
    r.bar_count = seg->bar_count;
    r.first_tick_epoch_millis = seg->first_tick_epoch_millis;
    r.last_tick_epoch_millis = seg->last_tick_epoch_millis;
    r.first_valid_tick_index = seg->first_valid_tick_index;
    r.last_valid_tick_index = seg->last_valid_tick_index;
    reports.push_back(std::move(r));
  }
  for (const FinishedOutput& output : hst_outputs) {
    const HstWriterState* hst = output.state_as<HstWriterState>();
    if (hst == nullptr) {
      return ConverterError::argument(
          fmt::format("not an HST output: {}", path_display(output.final_path)));
    }
    MIROK_TRY_ASSIGN(ConversionOutputReport r, start(output, OutputFormat::Hst));
    r.timeframe = hst->timeframe;
    r.record_count = hst->record_count;
    // Each HST record is one bar, so both counts come from the same number.
    r.bar_count = hst->record_count;
    reports.push_back(std::move(r));
  }
  for (const FinishedOutput& output : mt5_outputs) {
    // Tick and bar files arrive in one list and are told apart by the state they carry; an output
    // with neither state is refused.
    if (const auto* tick = output.state_as<Mt5TickCsvState>(); tick != nullptr) {
      MIROK_TRY_ASSIGN(ConversionOutputReport r, start(output, OutputFormat::Mt5TickCsv));
      r.record_count = tick->record_count;
      // A tick file holds no bars, so the count is set to 0 outright.
      r.bar_count = 0;
      r.first_tick_epoch_millis = tick->first_epoch_millis;
      r.last_tick_epoch_millis = tick->last_epoch_millis;
      reports.push_back(std::move(r));
    } else if (const auto* bar = output.state_as<Mt5BarCsvState>(); bar != nullptr) {
      MIROK_TRY_ASSIGN(ConversionOutputReport r, start(output, OutputFormat::Mt5M1Csv));
      r.record_count = bar->record_count;
      r.bar_count = bar->record_count;
      r.first_tick_epoch_millis = bar->first_epoch_millis;
      r.last_tick_epoch_millis = bar->last_epoch_millis;
      reports.push_back(std::move(r));
    } else {
      return ConverterError::argument(
          fmt::format("not an MT5 CSV output: {}", path_display(output.final_path)));
    }
  }
  return reports;
}

// Proves that for each requested timeframe the segments cover the valid ticks 1 to valid_ticks
// once each, without gap or overlap, and only then builds the manifest. With 1500 valid ticks,
// segments 1 to 1000 and 1001 to 1500 pass. Errors found by the comparisons are of the Resume
// kind.
Result<FxtSegmentManifest> check_fxt_segment_manifest(const ConversionRequest& request,
                                                      FxtOverflowPolicy overflow_policy,
                                                      std::span<const FinishedOutput> fxt_outputs,
                                                      std::uint64_t valid_ticks) {
  std::vector<FxtSegmentManifestEntry> entries;
  entries.reserve(fxt_outputs.size());
  for (const FinishedOutput& output : fxt_outputs) {
    MIROK_TRY_ASSIGN(FxtSegmentManifestEntry entry, summarize_fxt_segment(output));
    entries.push_back(std::move(entry));
  }
  // The loop below compares each segment with the one before it, so it needs them in index order
  // whatever order the outputs came in.
  std::stable_sort(entries.begin(), entries.end(), fxt_entry_less);

  for (const Timeframe tf : request.fxt_timeframes) {
    const FxtSegmentManifestEntry* previous = nullptr;
    std::uint64_t covered = 0;
    for (const FxtSegmentManifestEntry& e : entries) {
      if (e.timeframe != tf) continue;
      // Valid tick indexes count from 1, and a later segment must start right after its
      // predecessor: after 1 to 1000 the next has to begin at 1001. A start of 1000 would be an
      // overlap, 1002 a gap, and both are reported as a coverage gap.
      const std::uint64_t expected = previous == nullptr ? 1 : previous->last_valid_tick_index + 1;
      if (e.first_valid_tick_index != expected) {
        return coverage_gap(tf, expected, e.first_valid_tick_index);
      }
      // A last index of 0 (first entry) or one before the start (later entries) is an
      // empty or reversed range.
      if (e.last_valid_tick_index == 0 || e.last_valid_tick_index < expected) {
        return invalid_range(tf);
      }
      // The range test above guarantees that the last index is not below the start, so this
      // subtraction cannot wrap. The segment 1001 to 1500 must hold 1500 - 1001 + 1 = 500 records.
      if (e.record_count != e.last_valid_tick_index - expected + 1) {
        return record_count_mismatch(tf, e.segment_index);
      }
      // Equal times are allowed, since ticks with the same millisecond may fall on both sides of a
      // segment boundary; only a step back in time is refused.
      if (previous != nullptr && e.first_tick_epoch_millis < previous->last_tick_epoch_millis) {
        return ConverterError::resume(
            fmt::format("FXT segment time overlap/order error for {} segment {}",
                        timeframe_name(tf), e.segment_index));
      }
      // The ranges are contiguous from 1, so the sum cannot pass the last index.
      covered += e.record_count;
      // Points into entries, which must therefore not be changed or moved until the checks are
      // done.
      previous = &e;
    }
    // Needs its own test: with no segments covered stays 0, which would pass the comparison below
    // if valid_ticks were 0 too.
    if (previous == nullptr) {
      return ConverterError::resume(
          fmt::format("missing segment manifest entries for {}", timeframe_name(tf)));
    }
    // The ranges already run without a gap from 1, so a difference here means that the end is
    // wrong: segments up to 1500 against 1600 valid ticks lack the last 100.
    if (covered != valid_ticks) {
      return ConverterError::resume(fmt::format("FXT segment coverage mismatch for {}: {} != {}",
                                                timeframe_name(tf), covered, valid_ticks));
    }
  }

  FxtSegmentManifest manifest;
  manifest.symbol = request.symbol;
  manifest.overflow_policy = overflow_policy;
  manifest.per_file_limit_bytes = request.fxt_limit_bytes;
  manifest.total_valid_ticks = valid_ticks;
  // Moves the sorted list, so the manifest shows segments by timeframe length and index, not in
  // the order of the request.
  manifest.segments = std::move(entries);
  return manifest;
}

}  // namespace mirok::core
