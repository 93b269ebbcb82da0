// The request record, its derived paths and the request check.
#include "csv_merge/merge_request.h"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "csv_merge/merge_cursor.h"
#include "json/path_json.h"
#include "mirok/core/json.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "work_area/staged_commit.h"

namespace mirok::core {
namespace fs = std::filesystem;
using namespace csv_merge;

namespace {

// Converts a merge request to and from JSON, derives the work folder and the report path from the
// output path, and checks the request before a merge starts. prepare_csv_merge_request checks
// plain values and path clashes first, then hashes and loads the profile, records each input's
// identity, tests the free space and finally reads each input's header and first record. The first
// failure ends the check. It closes by comparing the sources with what it recorded, so a
// successful result describes files that stayed the same meanwhile.
constexpr std::string_view kRunIdRule =
    "CSV merge run id must contain only ASCII letters, digits, '-' or '_' and be at most 128 "
    "characters";
// Compared with a byte count, which equals the character count for an accepted id because only
// ASCII passes. The rule text above repeats the number, so the two change together.
constexpr std::size_t kRunIdMaxChars = 128;

// A bare "out.csv" passes although its parent_path() is empty; an empty path and a bare root such
// as "/" fail. Callers must therefore cope with an empty parent.
bool has_parent(const fs::path& path) { return !path.empty() && !path.relative_path().empty(); }

// The last component, none for a path ending in "..", "." or a separator.
bool has_file_name(const fs::path& path) {
  const fs::path name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

// Follows symbolic links, so a link to a regular file passes. The error_code overload makes a
// missing or unreachable path false instead of throwing.
bool regular_input_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// Checks the shape of the request only. The number of inputs and the ranges of the interval and
// the ratio are left to prepare_csv_merge_request.
JsonResult<CsvMergeSpec> csv_merge_spec_from_json(const JsonValue& value) {
  CsvMergeSpec spec;
  JsonStructReader r("CsvMergeSpec");
  r.field("inputs", json_assign_list(spec.inputs, json_read_path))
      .field("profile", json_assign(spec.profile, json_read_path))
      .field("output", json_assign(spec.output, json_read_path))
      .optional_field("overwrite", json_assign(spec.overwrite, json_read_bool))
      .optional_field("hashOutput", json_assign(spec.hashOutput, json_read_bool))
      .optional_field("progressEveryRecords", json_assign(spec.progressEveryRecords, json_read_u64))
      .optional_field("diskSafetyRatio", json_assign(spec.diskSafetyRatio, json_read_f64));
  MIROK_TRY(r.read(value));
  return spec;
}

Result<JsonValue> csv_merge_spec_to_json(const CsvMergeSpec& spec) {
  JsonValue o = JsonValue::object();
  // This reference points into `o`; it is last used before the next add to `o`, so it does not
  // depend on members staying in place.
  JsonValue& inputs = o.add("inputs", JsonValue::array());
  for (const fs::path& input : spec.inputs) {
    MIROK_TRY_ASSIGN(JsonValue p, path_json(input));
    inputs.push(std::move(p));
  }
  MIROK_TRY_ASSIGN(JsonValue profile, path_json(spec.profile));
  o.add("profile", std::move(profile));
  MIROK_TRY_ASSIGN(JsonValue output, path_json(spec.output));
  o.add("output", std::move(output));
  o.add("overwrite", spec.overwrite);
  o.add("hashOutput", spec.hashOutput);
  o.add("progressEveryRecords", spec.progressEveryRecords);
  o.add("diskSafetyRatio", spec.diskSafetyRatio);
  return o;
}

namespace {
// The id becomes a single folder name under the work root. As separators and dots are refused,
// "../x" fails and an accepted id cannot lead to another folder.
Status check_run_id(std::string_view run_id) {
  bool ok = !run_id.empty() && run_id.size() <= kRunIdMaxChars;
  for (const char c : run_id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) return ConverterError::argument(std::string(kRunIdRule));
  return {};
}
}  // namespace

Status validate_csv_merge_run_options(const CsvMergeRunOptions& options) {
  MIROK_TRY(check_run_id(options.runId));
  // The merge loop writes a checkpoint once the records since the last one reach this interval;
  // with zero that would hold after every timestamp.
  if (options.checkpointEveryRecords == 0) {
    return ConverterError::argument("CSV merge checkpoint interval must be greater than zero");
  }
  return {};
}

// Checks the id itself, before joining it to a path, because conclude_published_csv_merge calls
// this without validating the run options first.
Result<fs::path> csv_merge_work_dir(const fs::path& output, std::string_view run_id) {
  MIROK_TRY(check_run_id(run_id));
  if (!has_parent(output)) {
    return ConverterError::argument(fmt::format("output has no parent: {}", path_display(output)));
  }
  return output.parent_path() / kCsvMergeWorkRoot / std::string(run_id);
}

Result<fs::path> csv_merge_report_path(const fs::path& output) {
  if (!has_parent(output)) {
    return ConverterError::argument(fmt::format("output has no parent: {}", path_display(output)));
  }
  // Only the last extension is dropped: "out.v2.csv" gives "out.v2-merge-report.json" in the same
  // folder.
  const fs::path stem = output.stem();
  if (!has_file_name(output) || !is_valid_utf8(stem.native())) {
    return ConverterError::argument("output file name is not UTF-8");
  }
  return output.parent_path() / (stem.native() + "-merge-report.json");
}

namespace csv_merge {

Result<fs::path> resolve_merge_path(const fs::path& path) {
  std::error_code ec;
  // An error from exists() counts as a missing path, and the later steps then decide. Only an
  // existing path has its links and ".." resolved; a missing one is merely made absolute.
  if (fs::exists(path, ec)) return platform::canonical_path(path);
  if (path.is_absolute()) return path;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return ConverterError::io_errno(path, ec.value());
  return cwd / path;
}

// Integer arithmetic in millionths, rounded up: 3 bytes at ratio 1.25 give 3 x 1250000 = 3750000,
// plus 999999 is 4749999, divided by 1000000 is 4. The ratio must already be checked as finite and
// not negative, since converting any other value to an unsigned integer is undefined.
Result<std::uint64_t> csv_merge_required_bytes(std::uint64_t input_bytes, double ratio) {
  const auto millionths = static_cast<std::uint64_t>(std::ceil(ratio * 1000000.0));
  std::uint64_t product = 0;
  // A wrapped product would look like a small requirement and let the merge start. At ratio 1.25
  // the limit is reached at roughly 14.7 million million input bytes.
  if (__builtin_mul_overflow(input_bytes, millionths, &product) ||
      __builtin_add_overflow(product, std::uint64_t{999999}, &product)) {
    return ConverterError::overflow("disk space calculation overflow");
  }
  return product / 1000000;
}

Status check_csv_merge_disk_space(const fs::path& output, std::uint64_t input_bytes, double ratio) {
  if (!has_parent(output)) {
    return ConverterError::argument(fmt::format("output has no parent: {}", path_display(output)));
  }
  fs::path dir = output.parent_path();
  // A bare file name has an empty parent, which cannot be created or queried as a folder.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // The folder has to exist before its free space can be asked for. It stays behind when the space
  // then proves too small.
  fs::create_directories(dir, ec);
  if (ec) return ConverterError::io_errno(dir, ec.value());
  MIROK_TRY_ASSIGN(const std::uint64_t available, platform::free_disk_space(dir));
  MIROK_TRY_ASSIGN(const std::uint64_t required, csv_merge_required_bytes(input_bytes, ratio));
  if (available < required) return ConverterError::disk_space(dir, required, available);
  return {};
}

// Stops at the first difference. The run calls this again after verifying the output and once more
// just before the commit, so a source changed during the merge keeps the output from being
// published.
Status verify_csv_merge_sources_unchanged(const std::vector<PreparedCsvMergeInput>& inputs,
                                          const fs::path& profile_path,
                                          std::string_view profile_sha256) {
  for (const PreparedCsvMergeInput& input : inputs) {
    MIROK_TRY_ASSIGN(const InputIdentity current, compute_input_identity(input.path));
    if (!input_identity_eq(current, input.identity)) {
      return ConverterError::source_changed(input.path,
                                            input_identity_change_summary(input.identity, current));
    }
  }
  MIROK_TRY_ASSIGN(const std::string current_sha, file_sha256_hex(profile_path));
  if (current_sha != profile_sha256) {
    return ConverterError::source_changed(
        profile_path,
        fmt::format("profile SHA-256 changed from {} to {}", profile_sha256, current_sha));
  }
  return {};
}

Result<PreparedCsvMerge> prepare_csv_merge_request(const CsvMergeSpec& spec,
                                                   bool outputs_must_be_absent) {
  CsvProfile profile;
  return prepare_csv_merge_request(spec, outputs_must_be_absent, profile);
}

// `profile` is filled partway through, so its content counts only when the result is a success.
Result<PreparedCsvMerge> prepare_csv_merge_request(const CsvMergeSpec& spec,
                                                   bool outputs_must_be_absent,
                                                   CsvProfile& profile) {
  if (spec.inputs.size() < 2) {
    return ConverterError::argument(
        "CSV merge requires one base file and at least one incremental file");
  }
  if (!regular_input_file(spec.profile)) {
    return ConverterError::argument(
        fmt::format("profile does not exist: {}", path_display(spec.profile)));
  }
  if (spec.progressEveryRecords == 0) {
    return ConverterError::argument("progress interval must be greater than zero");
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(spec.diskSafetyRatio >= 1.0 && spec.diskSafetyRatio <= 4.0)) {
    return ConverterError::argument("disk safety ratio must be between 1.0 and 4.0");
  }
  if (!has_file_name(spec.output)) {
    return ConverterError::argument(
        fmt::format("output must be a file path: {}", path_display(spec.output)));
  }
  // Resolved paths serve only the comparisons below; the prepared request keeps the paths as
  // written.
  MIROK_TRY_ASSIGN(const fs::path resolved_output, resolve_merge_path(spec.output));
  MIROK_TRY_ASSIGN(const fs::path report_path, csv_merge_report_path(spec.output));
  MIROK_TRY_ASSIGN(const fs::path resolved_report, resolve_merge_path(report_path));

  std::vector<fs::path> resolved_inputs;
  for (const fs::path& input : spec.inputs) {
    const std::string shown = path_display(input);
    if (!regular_input_file(input)) {
      return ConverterError::argument(fmt::format("input file does not exist: {}", shown));
    }
    MIROK_TRY_ASSIGN(fs::path resolved, resolve_merge_path(input));
    if (platform::paths_equal(resolved, resolved_output)) {
      return ConverterError::argument(
          fmt::format("merge output cannot overwrite a source CSV: {}", shown));
    }
    if (platform::paths_equal(resolved, resolved_report)) {
      return ConverterError::argument(
          fmt::format("merge report path conflicts with a source CSV: {}", shown));
    }
    // Compares with each earlier input in resolved form, so "a.csv" and "./a.csv" count as the
    // same file.
    for (const fs::path& earlier : resolved_inputs) {
      if (platform::paths_equal(resolved, earlier)) {
        return ConverterError::argument(
            fmt::format("the same CSV file was selected more than once: {}", shown));
      }
    }
    resolved_inputs.push_back(std::move(resolved));
  }

  // The profile joins the sources here, as the loop above compared only the inputs with the output
  // and the report.
  std::vector<fs::path> sources(spec.inputs);
  sources.push_back(spec.profile);
  MIROK_TRY(check_output_conflicts({spec.output, report_path}, sources));

  // "OUT.CSV" passes. A file named just ".csv" fails, because its extension is empty.
  if (!equal_ignoring_ascii_case(spec.output.extension().native(), ".csv")) {
    return ConverterError::argument(
        fmt::format("CSV merge output must use the .csv extension: {}", path_display(spec.output)));
  }

  PreparedCsvMerge prepared;
  prepared.output = spec.output;
  prepared.reportPath = report_path;
  // The profile is hashed before and after loading; equal hashes tie the loaded profile to the
  // recorded one.
  MIROK_TRY_ASSIGN(prepared.profileSha256, file_sha256_hex(spec.profile));
  MIROK_TRY_ASSIGN(profile, load_csv_profile(spec.profile));
  MIROK_TRY_ASSIGN(const std::string second_sha, file_sha256_hex(spec.profile));
  if (second_sha != prepared.profileSha256) {
    return ConverterError::source_changed(
        spec.profile,
        fmt::format("profile SHA-256 changed from {} to {}", prepared.profileSha256, second_sha));
  }

  if (outputs_must_be_absent)
    MIROK_TRY(core::ensure_outputs_absent({spec.output, report_path}, spec.overwrite));

  // Identities are taken before any header is read, so the comparison at the end also covers the
  // time spent reading.
  for (const fs::path& input : spec.inputs) {
    MIROK_TRY_ASSIGN(InputIdentity identity, compute_input_identity(input));
    // Tests the room left before adding, because an unsigned sum would wrap silently.
    if (identity.bytes > ~std::uint64_t{0} - prepared.inputBytes) {
      return ConverterError::overflow("CSV merge input bytes");
    }
    prepared.inputBytes += identity.bytes;
    prepared.inputs.push_back({input, std::move(identity)});
  }

  MIROK_TRY(check_csv_merge_disk_space(spec.output, prepared.inputBytes, spec.diskSafetyRatio));

  // The first input's header is copied into `base`, since its cursor is destroyed at the end of
  // its loop pass. Later headers must match it in field count, order and bytes.
  const MergeRecord* base_header = nullptr;
  MergeRecord base;
  for (std::size_t i = 0; i < spec.inputs.size(); ++i) {
    const fs::path& input = spec.inputs[i];
    MIROK_TRY_ASSIGN(CsvMergeCursor cursor,
                     open_csv_merge_cursor(input, profile, kMergeHeadBufferBytes));
    if (base_header == nullptr) {
      base = cursor.header;
      base_header = &base;
    } else if (!(cursor.header == *base_header)) {
      return ConverterError::profile(
          fmt::format("CSV header mismatch: {} must use exactly the same columns and order as {}",
                      path_display(input), path_display(spec.inputs.front())));
    }
    // Advancing once tells a file with only a header from one with data. These cursors are then
    // dropped; a fresh run opens its own.
    MIROK_TRY_ASSIGN(const bool has_record, advance_csv_merge_cursor(cursor, profile));
    if (!has_record) {
      return ConverterError::argument(
          fmt::format("CSV input contains no data records: {}", path_display(input)));
    }
  }

  MIROK_TRY(
      verify_csv_merge_sources_unchanged(prepared.inputs, spec.profile, prepared.profileSha256));
  return prepared;
}

}  // namespace csv_merge
}  // namespace mirok::core
