/*
 * Decides which folders and final paths a conversion run uses, refuses a bad layout before
 * anything is written, and sets up the writers. The folder set comes first; from it the list of
 * final paths is built, the pre-write checks walk that list, and the writers are then opened on
 * the same folders, so the list and the writers must agree on names and places. Writers fill work
 * files in a job folder, which has its own check against leading out of the output directory. The
 * input's BOM and header are also matched to the Profile here, which yields the offset where data
 * begins.
 */
#include "mirok/core/output_plan.h"
#include "production/output_plan_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "encoding/encoding.h"
#include "mirok/core/platform.h"
#include "mirok/core/text.h"
#include "mirok/core/timeframe.h"
#include "verification/output_verification.h"
#include "work_area/staged_commit.h"

namespace mirok::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnsafeJobWorkPath = "unsafe job work path: {}";

// A failed lookup counts as absent, so a caller cannot tell a missing path from one that could not
// be examined.
bool exists_no_error(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// The device of the nearest existing folder holding `path`.
std::optional<dev_t> device_of_nearest_existing(fs::path path) {
  // Climbs one parent at a time until stat succeeds: for /data/out/fxt where only /data exists,
  // the result is the device of /data. The walk ends at the root, whose parent is itself, or at a
  // relative path with no parent left; both give nullopt.
  while (true) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
    path = path.parent_path();
  }
}

// Calls `on_match` with the path of every "{symbol}{minutes}_0.seg-*.fxt" entry of
// `fxt_dir` (exact, case-sensitive); a folder that is absent or not a folder is empty.
template <class OnMatch>
Status scan_fxt_segments(const ConversionRequest& request, const fs::path& fxt_dir,
                         OnMatch&& on_match) {
  std::error_code ec;
  if (!fs::is_directory(fxt_dir, ec) || ec) return {};
  std::vector<std::string> prefixes;
  // One prefix per requested timeframe, so segments of timeframes outside this request are not
  // reported.
  for (Timeframe timeframe : request.fxt_timeframes) {
    prefixes.push_back(fxt_segment_name_prefix(request.symbol, timeframe));
  }
  fs::directory_iterator it(fxt_dir, ec);
  if (ec) return ConverterError::io_errno(fxt_dir, ec.value());
  // An increment that fails turns the iterator into the end iterator and leaves the loop at once,
  // so the check of ec after the loop is the one that reports a listing broken off midway.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ConverterError::io_errno(fxt_dir, ec.value());
    const std::string name = utf8_lossy(it->path().filename().native());
    if (!name.ends_with(".fxt")) continue;
    for (const std::string& prefix : prefixes) {
      // The "_0.seg-" after the minutes keeps timeframes apart: the prefix for 1 minute ends in
      // "1_0.seg-" and does not match a name that goes on with "15_0.seg-".
      if (name.starts_with(prefix)) {
        // An error from the callback ends the scan, which is how the callers stop at the first
        // entry they object to. The break keeps an entry from being passed on twice.
        MIROK_TRY(on_match(it->path()));
        break;
      }
    }
  }
  if (ec) return ConverterError::io_errno(fxt_dir, ec.value());
  return {};
}

// Uses lstat because stat would follow the link and describe its target. A path that is absent or
// cannot be examined gives false.
bool is_symlink_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

ConverterError unsafe_job_work_path(const fs::path& job_work_dir) {
  return ConverterError::argument(fmt::format(kUnsafeJobWorkPath, path_display(job_work_dir)));
}

// The reject file replaces whatever stands at its path when overwriting: it may name
// neither a folder nor a path that holds the input, the Profile or an output.
Status check_reject_path_placement(const ConversionRequest& request, const OutputDirectories& dirs,
                                   const std::vector<fs::path>& planned,
                                   const fs::path& reject_path) {
  // lstat judges the entry itself, so a symbolic link that points to a folder passes this test.
  struct stat st {};
  if (::lstat(reject_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return ConverterError::argument(
        fmt::format("rejectPath is a directory: {}", path_display(reject_path)));
  }
  MIROK_TRY_ASSIGN(const fs::path reject_key, output_path_key(reject_path));
  // Besides the input and the Profile, only folders this request writes to are held. The reports
  // folder is in the list unconditionally because a report is planned for every run.
  std::vector<fs::path> held{request.input, request.profile, dirs.reports_dir};
  if (!request.fxt_timeframes.empty()) held.push_back(dirs.fxt_dir);
  if (!request.hst_timeframes.empty()) held.push_back(dirs.hst_dir);
  if (request.mt5_tick_csv) held.push_back(dirs.mt5_tick_dir);
  if (request.mt5_bar_csv) held.push_back(dirs.mt5_m1_dir);
  held.insert(held.end(), planned.begin(), planned.end());
  for (const fs::path& path : held) {
    MIROK_TRY_ASSIGN(const fs::path key, output_path_key(path));
    // An equal key must pass here, since the planned list contains the reject path itself; outputs
    // that share a path are the business of check_output_conflicts, which runs earlier. What is
    // refused is a held path below the reject path: with rejectPath /out, the planned
    // /out/reports/x.json lies inside it.
    if (!platform::paths_equal(key, reject_key) && platform::path_is_within(key, reject_key)) {
      return ConverterError::argument(fmt::format(
          "rejectPath may not hold the input or an output: {}", path_display(reject_path)));
    }
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

std::string conversion_report_final_name(std::string_view symbol) {
  return fmt::format("{}-conversion-report.json", symbol);
}
std::string output_verification_final_name(std::string_view symbol) {
  return fmt::format("{}-output-verification.json", symbol);
}
std::string fxt_segments_manifest_final_name(std::string_view symbol) {
  return fmt::format("{}-fxt-segments.json", symbol);
}
// For the symbol EURUSD and a 15-minute timeframe this gives "EURUSD15_0.seg-". scan_fxt_segments
// recognises existing segments by it, so it has to stay in step with the names that segment files
// really get.
std::string fxt_segment_name_prefix(std::string_view symbol, Timeframe timeframe) {
  return fmt::format("{}{}_0.seg-", symbol, timeframe_minutes(timeframe));
}

// ---------------------------------------------------------------------------
// Output folders

OutputDirectories output_directories(const fs::path& output_dir, bool categorized_output) {
  // In the flat layout all five folders are the same path. create_output_directories removes the
  // repeats, and plan_final_outputs recognises this layout by comparing two of the folders.
  if (!categorized_output) {
    return {output_dir, output_dir, output_dir, output_dir, output_dir};
  }
  // The fields are filled by position and are all paths, so a wrong order would still compile and
  // send outputs to the wrong folder.
  return {output_dir / kFxtDirName, output_dir / kHstDirName, output_dir / kMt5TickDirName,
          output_dir / kMt5M1DirName, output_dir / kReportsDirName};
}

// Must cover the same folders that planned_final_outputs places files in; a new kind of output
// needs a line in both.
Status create_output_directories(const OutputDirectories& dirs, const ConversionRequest& request) {
  std::vector<fs::path> folders{dirs.reports_dir};
  if (!request.fxt_timeframes.empty()) folders.push_back(dirs.fxt_dir);
  if (!request.hst_timeframes.empty()) folders.push_back(dirs.hst_dir);
  if (request.mt5_tick_csv) folders.push_back(dirs.mt5_tick_dir);
  if (request.mt5_bar_csv) folders.push_back(dirs.mt5_m1_dir);
  // fs::path compares component by component.
  std::sort(folders.begin(), folders.end());
  // std::unique drops only neighbours, which is why the list is sorted first. In the flat layout
  // it shrinks to a single folder.
  folders.erase(
      std::unique(folders.begin(), folders.end(),
                  [](const fs::path& a, const fs::path& b) { return platform::paths_equal(a, b); }),
      folders.end());
  for (const fs::path& folder : folders) {
    std::error_code ec;
    // A folder that already exists is not an error, so running again into the same output
    // directory works. Folders created before a failure are left in place.
    fs::create_directories(folder, ec);
    if (ec) return ConverterError::io_errno(folder, ec.value());
  }
  return {};
}

fs::path default_reject_path(const fs::path& reports_dir, const ConversionRequest& request) {
  return reports_dir / reject_csv_final_name(request.symbol);
}

// A path given in the request wins and is used as it stands, even outside the output directory;
// plan_final_outputs then checks where it lies.
fs::path resolved_reject_path(const OutputDirectories& dirs, const ConversionRequest& request) {
  return request.reject_path ? *request.reject_path
                             : default_reject_path(dirs.reports_dir, request);
}

// ---------------------------------------------------------------------------
// Pre-write checks

std::vector<fs::path> planned_final_outputs(const ConversionRequest& request,
                                            const ConversionJobOptions& options,
                                            const OutputDirectories& dirs,
                                            const fs::path& reject_path) {
  // This list is what plan_final_outputs checks, so an output left out of it would escape the
  // conflict, placement and overwrite checks.
  std::vector<fs::path> planned;
  for (Timeframe timeframe : request.hst_timeframes) {
    planned.push_back(dirs.hst_dir / hst_final_name(request.symbol, timeframe));
  }
  if (request.mt5_tick_csv) {
    planned.push_back(dirs.mt5_tick_dir / mt5_tick_csv_final_name(request.symbol));
  }
  if (request.mt5_bar_csv) {
    planned.push_back(dirs.mt5_m1_dir / mt5_bar_csv_final_name(request.symbol));
  }
  planned.push_back(dirs.reports_dir / conversion_report_final_name(request.symbol));
  planned.push_back(dirs.reports_dir / output_verification_final_name(request.symbol));
  if (!request.fxt_timeframes.empty()) {
    planned.push_back(dirs.reports_dir / fxt_segments_manifest_final_name(request.symbol));
  }
  // Rejected rows are written to a file only under the Skip policy; otherwise the reject path is
  // not an output and is not checked.
  if (request.error_policy == ErrorPolicy::Skip) planned.push_back(reject_path);
  // How many segments Split will produce is not known before the conversion, so its files cannot
  // be listed here; plan_final_outputs scans the folder for them instead. The other policies have
  // one file per timeframe, with segment index 1.
  if (options.fxt_overflow_policy != FxtOverflowPolicy::Split) {
    for (Timeframe timeframe : request.fxt_timeframes) {
      planned.push_back(dirs.fxt_dir / fxt_segment_final_name(request.symbol, timeframe,
                                                              options.fxt_overflow_policy, 1));
    }
  }
  return planned;
}

// Runs from the checks on the paths themselves to those that look at existing files, and returns
// the first error. The reject path must be the one already resolved from the request, as it also
// goes into the planned list.
Status plan_final_outputs(const ConversionRequest& request, const ConversionJobOptions& options,
                          const OutputDirectories& dirs, const fs::path& reject_path) {
  const std::vector<fs::path> planned = planned_final_outputs(request, options, dirs, reject_path);
  MIROK_TRY(check_output_conflicts(planned, {request.input, request.profile}));
  if (request.error_policy == ErrorPolicy::Skip) {
    MIROK_TRY(check_reject_path_placement(request, dirs, planned, reject_path));
  }
  for (const fs::path& path : planned) MIROK_TRY(refuse_directory_target(path));

  // The run deletes the jobs root's contents after publishing, so nothing may be
  // published into it; and a rename cannot cross file systems, so an output elsewhere
  // would fail every commit after a full conversion.
  const fs::path output_dir =
      dirs.reports_dir == dirs.fxt_dir ? dirs.reports_dir : dirs.reports_dir.parent_path();
  // Recovers the output directory from the folder set: in the flat layout every folder is the
  // output directory, otherwise the reports folder is its direct child. Keys are compared rather
  // than the raw paths, so both sides go through output_path_key.
  MIROK_TRY_ASSIGN(const fs::path jobs_root_key, output_path_key(jobs_root_path(output_dir)));
  const std::optional<dev_t> output_device = device_of_nearest_existing(output_dir);
  for (const fs::path& path : planned) {
    MIROK_TRY_ASSIGN(const fs::path key, output_path_key(path));
    if (platform::path_is_within(key, jobs_root_key)) {
      return ConverterError::argument(
          fmt::format("output path lies inside the job work area: {}", path_display(path)));
    }
    // The output folders may not exist yet, so the nearest existing ancestor stands for the device
    // they will be created on. The comparison is made only when both devices are known.
    const std::optional<dev_t> device = device_of_nearest_existing(path.parent_path());
    if (output_device && device && *device != *output_device) {
      return ConverterError::argument(
          fmt::format("output is on another file system than the output directory and cannot be "
                      "published there: {}",
                      path_display(path)));
    }
  }

  // This refusal does not depend on overwrite: a single-file run would not replace old segments,
  // and they would stay beside the new file. In the Split case existing segments matter only
  // without overwrite, further down.
  if (options.fxt_overflow_policy != FxtOverflowPolicy::Split) {
    MIROK_TRY(scan_fxt_segments(request, dirs.fxt_dir, [](const fs::path& entry) -> Status {
      return ConverterError::argument(
          fmt::format("legacy segmented FXT conflicts with single-file output: {}; choose an "
                      "empty output directory or remove the old segment files explicitly",
                      path_display(entry)));
    }));
  }
  if (!request.overwrite) {
    for (const fs::path& path : planned) {
      if (exists_no_error(path)) return ConverterError::output_exists(path);
    }
    // The planned list holds no FXT paths under Split, so existing segments of the requested
    // timeframes have to be found by name.
    if (options.fxt_overflow_policy == FxtOverflowPolicy::Split) {
      MIROK_TRY(scan_fxt_segments(request, dirs.fxt_dir, [](const fs::path& entry) -> Status {
        return ConverterError::output_exists(entry);
      }));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Writers

FxtWriterSettings fxt_writer_settings(const ConversionRequest& request,
                                      const ConversionJobOptions& options,
                                      const OutputDirectories& dirs, const fs::path& job_work_dir) {
  // Both folders are handed over because the writer works in the job folder while its finished
  // files belong in the FXT output folder.
  FxtWriterSettings settings;
  settings.symbol = request.symbol;
  settings.currency = request.currency;
  settings.digits = request.digits;
  settings.header = request.fxt_header;
  settings.spread = request.fxt_spread;
  settings.limit_bytes = request.fxt_limit_bytes;
  settings.overflow_policy = options.fxt_overflow_policy;
  settings.output_dir = dirs.fxt_dir;
  settings.work_dir = job_work_dir;
  return settings;
}

HstWriterSettings hst_writer_settings(const ConversionRequest& request,
                                      const OutputDirectories& dirs, const fs::path& job_work_dir) {
  // Filled by position, with the output folder before the work folder; both are paths, so swapping
  // them would compile.
  return HstWriterSettings{request.symbol, request.digits, dirs.hst_dir, job_work_dir};
}

// Expects plan_final_outputs to have accepted the same request and folders, since nothing is
// checked for conflicts here. The reject writer is left empty.
Result<WriterSet> plan_conversion_outputs(const ConversionRequest& request,
                                          const ConversionJobOptions& options,
                                          const OutputDirectories& dirs,
                                          const fs::path& job_work_dir) {
  WriterSet writers;
  const FxtWriterSettings fxt_settings = fxt_writer_settings(request, options, dirs, job_work_dir);
  for (Timeframe timeframe : request.fxt_timeframes) {
    // The settings are shared by all timeframes, so the timeframe is the only thing that sets one
    // writer apart from the next.
    MIROK_TRY_ASSIGN(FxtWriter writer, create_fxt_writer(fxt_settings, timeframe));
    writers.fxt.push_back(std::move(writer));
  }
  const HstWriterSettings hst_settings = hst_writer_settings(request, dirs, job_work_dir);
  for (Timeframe timeframe : request.hst_timeframes) {
    MIROK_TRY_ASSIGN(HstWriter writer, create_hst_writer(hst_settings, timeframe));
    writers.hst.push_back(std::move(writer));
  }
  if (request.mt5_tick_csv) {
    MIROK_TRY_ASSIGN(
        Mt5TickCsvWriter writer,
        create_mt5_tick_csv_writer(dirs.mt5_tick_dir / mt5_tick_csv_final_name(request.symbol),
                                   job_work_dir / kMt5TickCsvWorkName, request.digits));
    writers.mt5_tick.emplace(std::move(writer));
  }
  if (request.mt5_bar_csv) {
    MIROK_TRY_ASSIGN(
        Mt5BarCsvWriter writer,
        create_mt5_bar_csv_writer(dirs.mt5_m1_dir / mt5_bar_csv_final_name(request.symbol),
                                  job_work_dir / kMt5BarCsvWorkName, request.digits));
    writers.mt5_bar.emplace(std::move(writer));
  }
  // Comes last because it depends on which writers were created: HST files and the MT5 bar file
  // draw on one shared minute-bar builder, and a run with only FXT or tick output does without it.
  if (!writers.hst.empty() || writers.mt5_bar) writers.shared_m1.emplace();
  return writers;
}

// ---------------------------------------------------------------------------
// Job work area

fs::path jobs_root_path(const fs::path& output_dir) { return output_dir / kJobsRootName; }

// Only joins the parts. An absolute job_id would replace the jobs root altogether, and one with
// ".." would climb out of it, so the result has to pass check_job_work_path before anything is
// created or deleted there.
fs::path job_work_dir_path(const fs::path& output_dir, std::string_view job_id) {
  return jobs_root_path(output_dir) / fs::path(std::string(job_id));
}

// Works in three stages: the shape of the path, then symbolic links, then the canonical paths on
// disk. Parts that do not exist yet pass the last two, so the result holds only for the state of
// the disk at the time of the call.
Status check_job_work_path(const fs::path& jobs_root, const fs::path& job_work_dir) {
  // The last component is empty when the path ends in a separator, and ".." would make a path such
  // as root/job/.. mean the jobs root itself.
  const fs::path name = job_work_dir.filename();
  if (!platform::path_is_within(job_work_dir, jobs_root) ||
      platform::paths_equal(job_work_dir, jobs_root) || name.empty() || name == "." ||
      name == "..") {
    return unsafe_job_work_path(job_work_dir);
  }
  // A linked jobs root or job folder would let a restart or a clean-up delete a folder
  // outside the output directory.
  for (const fs::path& path : {jobs_root, job_work_dir}) {
    if (is_symlink_no_follow(path)) {
      return ConverterError::argument(
          fmt::format("unsafe job work path: {} ({} is a symbolic link)",
                      path_display(job_work_dir), path_display(path)));
    }
  }
  // Without a jobs root there is no job folder on disk either, so the canonical comparison has
  // nothing to look at.
  if (exists_no_error(jobs_root)) {
    MIROK_TRY_ASSIGN(const fs::path root, platform::canonical_path(jobs_root));
    if (exists_no_error(jobs_root.parent_path())) {
      MIROK_TRY_ASSIGN(const fs::path parent, platform::canonical_path(jobs_root.parent_path()));
      // The resolved jobs root must still sit directly in the resolved output directory.
      if (!platform::paths_equal(root.parent_path(), parent)) {
        return unsafe_job_work_path(job_work_dir);
      }
    }
    if (exists_no_error(job_work_dir)) {
      MIROK_TRY_ASSIGN(const fs::path job, platform::canonical_path(job_work_dir));
      // Stricter than the first test: an existing job folder must be a direct child of the jobs
      // root, so root/a/b is refused although it lies inside.
      if (!platform::paths_equal(job.parent_path(), root))
        return unsafe_job_work_path(job_work_dir);
    }
  }
  return {};
}

void hide_job_workspace(const fs::path& /*jobs_root*/) noexcept {
  // The leading dot of ".mirok-jobs" hides it; there is no attribute to set.
}

// ---------------------------------------------------------------------------
// Input header

Result<InputHeader> check_input_header(const fs::path& input, const CsvProfile& profile) {
  // The guard closes the descriptor on every early return until the byte source takes it over
  // below.
  platform::UniqueFd closer(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!closer.valid()) return ConverterError::io_errno(input, errno);
  const int fd = closer.get();

  unsigned char first[3] = {0, 0, 0};
  ssize_t got;
  // A signal can interrupt the read before any byte arrives; only that case is tried again.
  do {
    got = ::read(fd, first, sizeof first);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return ConverterError::io_errno(input, errno);
  // An input shorter than three bytes cannot hold the BOM, so the count is tested before the bytes
  // are compared.
  const bool has_bom =
      got == 3 && std::string_view(reinterpret_cast<const char*>(first), 3) == kUtf8Bom;
  // A mismatch is refused in both directions, a BOM that is missing as well as one that is not
  // expected.
  if (has_bom != profile.bom) {
    return ConverterError::profile(
        fmt::format("BOM mismatch: profile expects {}, input has {}", profile.bom, has_bom));
  }
  const std::uint64_t start = has_bom ? 3 : 0;
  // The probe has moved the file position. Without this seek a file with no BOM would lose the
  // first three bytes of its header.
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    return ConverterError::io_errno(input, errno);
  }

  const char delimiter = profile.delimiter.empty() ? ',' : profile.delimiter[0];
  // Ownership of the descriptor passes to the byte source; closer must not close it any more.
  auto source = std::make_unique<FileByteSource>(closer.release());
  BoundedCsvRecordReader reader = new_bounded_csv_record_reader(
      std::move(source), kInputHeaderRecordLimit, delimiter, kInputHeaderRecordLimit);
  MIROK_TRY_ASSIGN(const std::optional<CsvRecordRead> read, read_bounded_csv_record_view(reader));
  if (!read) return ConverterError::profile("CSV header is missing");
  MIROK_TRY_ASSIGN(const ColumnIndexes columns, resolve_header_columns(profile, read->record));
  // The reader starts counting after the BOM, so start has to be added: a BOM and a 20-byte header
  // record give a data start of 23. The test is written as a subtraction so that it cannot itself
  // overflow.
  const std::uint64_t consumed = reader.consumed();
  if (consumed > ~std::uint64_t{0} - start) {
    return ConverterError::overflow("CSV header byte position");
  }
  return InputHeader{columns, start + consumed};
}

// ---------------------------------------------------------------------------
// Small helpers

std::string reject_row_text(const CsvByteRecord& record, const CsvProfile& profile) {
  // Fields are joined without quoting: the fields a and b with the delimiter ";" give "a;b". A
  // record without fields gives an empty string.
  const std::vector<std::string> fields = display_record_fields(profile, record);
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += profile.delimiter;
    text += fields[i];
  }
  return text;
}

// Only a Data error carries a code of its own, so all other kinds share the code "unknown" and
// differ in the message alone.
std::pair<std::string, std::string> reject_code_and_message(const ConverterError& error) {
  if (const auto* data = error.get<ConverterError::Data>()) {
    return {std::string(data->code), data->message};
  }
  return {"unknown", error.message()};
}

Result<std::optional<std::string>> required_output_sha256(const OutputVerification& output,
                                                          bool strict) {
  // Without strict the result is empty even when verification did compute a hash, so such a hash
  // does not reach the caller.
  if (!strict) return std::optional<std::string>();
  if (!output.sha256) {
    return ConverterError::verification(output.path,
                                        "verification completed without required SHA-256");
  }
  return std::optional<std::string>(*output.sha256);
}

}  // namespace mirok::core
